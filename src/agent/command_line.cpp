#include "agent/command_line.hpp"

#include <algorithm>
#include <array>

#include "foundation/agent_version.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "trust/identity.hpp"

namespace tarvexo::agent {
namespace {

constexpr std::string_view kBadEnrollKey = "Geçersiz enroll anahtarı (20 karakter [A-Z2-9])";
constexpr std::string_view kBadServer =
    "--server wss:// ile başlamalıdır (yalnızca yerel testte ws://127.0.0.1:... izin verilir)";

// The WebSocket scheme is allowed without TLS only to a loopback address with a port.
constexpr std::array<std::string_view, 4> kSignallingServerPrefixes = {
    "wss://", "ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"};

using Apply = Result<void> (*)(CommandLineOptions&, std::string_view value);

struct OptionRule {
  std::string_view name;
  std::string_view alias;  // empty: none
  bool takes_value;
  Apply apply;
};

Result<void> set_mode(CommandLineOptions& o, std::string_view value) {
  if (equals_ignore_ascii_case(value, kNetflowCollectorModeName)) {
    o.netflow_collector = true;
  } else if (equals_ignore_ascii_case(value, kSyslogCollectorModeName)) {
    o.syslog_collector = true;
  } else if (auto mode = parse_agent_mode(value)) {
    o.agent_mode = *mode;
  } else {
    return fail("Geçersiz agent modu: " + std::string(value));
  }
  return {};
}

Result<void> set_enroll_key(CommandLineOptions& o, std::string_view value) {
  if (!trust::is_valid_enroll_key(value)) return fail(std::string(kBadEnrollKey));
  o.enroll_key = std::string(value);
  return {};
}

Result<void> set_server(CommandLineOptions& o, std::string_view value) {
  if (!is_acceptable_signalling_server_url(value)) return fail(std::string(kBadServer));
  o.server = std::string(value);
  return {};
}

// The portal and the two ingest URLs share one rule and differ in their message.
Result<void> set_url(std::optional<std::string>& target, std::string_view value, std::string_view refusal) {
  auto url = normalize_portal_url(value);
  if (!url) return fail(std::string(refusal) + std::string(value));
  target = std::move(*url);
  return {};
}

Result<void> set_portal(CommandLineOptions& o, std::string_view value) {
  return set_url(o.portal, value, "Geçersiz portal URL: ");
}

Result<void> set_syslog_url(CommandLineOptions& o, std::string_view value) {
  return set_url(o.syslog_url, value, "Geçersiz veya güvensiz --syslog-url: ");
}

Result<void> set_netflow_url(CommandLineOptions& o, std::string_view value) {
  return set_url(o.netflow_url, value, "Geçersiz veya güvensiz --netflow-url: ");
}

Result<void> set_ca_file(CommandLineOptions& o, std::string_view value) {
  o.ca_file = std::string(trim(value));
  return {};
}

Result<void> set_max_conns(CommandLineOptions& o, std::string_view value) {
  auto limit = parse_connection_limit(value);
  if (!limit) return fail("Geçersiz --syslog-max-conns değeri: " + std::string(value));
  o.syslog_max_conns = *limit;
  return {};
}

// Options whose value is kept exactly as given.
template <auto member>
Result<void> keep_value(CommandLineOptions& o, std::string_view value) {
  o.*member = std::string(value);
  return {};
}

template <auto member>
Result<void> keep_list(CommandLineOptions& o, std::string_view value) {
  o.*member = split_allowed_sources(value);
  return {};
}

template <auto member>
Result<void> raise_flag(CommandLineOptions& o, std::string_view) {
  o.*member = true;
  return {};
}

Result<void> accept_without_effect(CommandLineOptions&, std::string_view) { return {}; }

using O = CommandLineOptions;
constexpr std::array<OptionRule, 22> kOptionRules = {{
    {"-V", "--version", false, raise_flag<&O::version_requested>},
    {"-h", "--help", false, raise_flag<&O::help_requested>},
    {"--once", "", false, raise_flag<&O::once>},
    {"--agent", "", false, accept_without_effect},
    {"--service", "", false, accept_without_effect},
    {"--mode", "--set-mode", true, set_mode},
    {"--enroll", "--set-enroll", true, set_enroll_key},
    {"--server", "--set-server", true, set_server},
    {"--portal", "--set-portal", true, set_portal},
    {"--ca-file", "", true, set_ca_file},
    {"--syslog-url", "", true, set_syslog_url},
    {"--syslog-bind", "", true, keep_value<&O::syslog_bind>},
    {"--syslog-tls-bind", "", true, keep_value<&O::syslog_tls_bind>},
    {"--syslog-tls-cert", "", true, keep_value<&O::syslog_tls_cert>},
    {"--syslog-tls-key", "", true, keep_value<&O::syslog_tls_key>},
    {"--syslog-tls-ca", "", true, keep_value<&O::syslog_tls_ca>},
    {"--syslog-spool", "", true, keep_value<&O::syslog_spool>},
    {"--syslog-max-conns", "", true, set_max_conns},
    {"--syslog-allowed-ips", "", true, keep_list<&O::syslog_allowed_ips>},
    {"--netflow-url", "", true, set_netflow_url},
    {"--netflow-bind", "", true, keep_value<&O::netflow_bind>},
    {"--netflow-allowed-ips", "", true, keep_list<&O::netflow_allowed_ips>},
}};

const OptionRule* find_option(std::string_view argument) {
  for (const OptionRule& rule : kOptionRules) {
    if (argument == rule.name || (!rule.alias.empty() && argument == rule.alias)) return &rule;
  }
  return nullptr;
}

// An argument that is not UTF-8 can be neither an option nor a value that is later
// stored as JSON text, so it is refused as unknown (shown with replacement characters).
Result<void> check_text(std::string_view argument) {
  if (is_valid_utf8(argument)) return {};
  return fail("Bilinmeyen parametre: " + decode_utf8_lossy(argument));
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a UTF-8 sequence
    if (trim_start(text.substr(i)).size() != text.size() - i) return true;
  }
  return false;
}

Result<void> check_collector_urls(const CommandLineOptions& o) {
  if (o.syslog_collector && !o.syslog_url) {
    return fail("--mode syslog-collector için --syslog-url gereklidir");
  }
  if (o.netflow_collector && !o.netflow_url) {
    return fail("--mode netflow-collector için --netflow-url gereklidir");
  }
  return {};
}

}  // namespace

Result<CommandLineOptions> parse_command_line(std::span<const std::string_view> arguments) {
  CommandLineOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (auto text = check_text(argument); !text) return fail(text.error());
    const OptionRule* rule = find_option(argument);
    if (rule == nullptr) return fail("Bilinmeyen parametre: " + std::string(argument));
    std::string_view value;
    if (rule->takes_value) {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        return fail(std::string(argument) + " için değer gereklidir");
      }
      value = arguments[++i];
      if (auto text = check_text(value); !text) return fail(text.error());
    }
    if (auto applied = rule->apply(options, value); !applied) return fail(applied.error());
  }
  if (auto complete = check_collector_urls(options); !complete) return fail(complete.error());
  return options;
}

Result<CommandLineOptions> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return parse_command_line(arguments);
}

std::string version_text() { return "tarvexo-agent " + std::string(kAgentVersion) + "\n"; }

std::string usage_text() {
  const std::string version(kAgentVersion);
  return "tarvexo-agent " + version + " - Headless SIEM / EDR / 5651 Syslog Collector Daemon\n"
         "\n"
         "Kullanım:\n"
         "\ttarvexo-agent [--mode siem|siem-active|full] [--enroll KEY] [--server URL] [--portal URL] "
         "[--ca-file PATH] (varsayılan mod: siem)\n"
         "\ttarvexo-agent --once [--mode ...]\n"
         "\ttarvexo-agent --mode syslog-collector --syslog-bind 0.0.0.0:514 --syslog-url https://...\n"
         "\ttarvexo-agent --mode netflow-collector --netflow-bind 0.0.0.0:2055 --netflow-url https://... "
         "[--netflow-allowed-ips IP,CIDR]\n"
         "\ttarvexo-agent --version | --help\n";
}

bool is_acceptable_signalling_server_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  const bool allowed_prefix = std::ranges::any_of(
      kSignallingServerPrefixes, [trimmed](std::string_view prefix) { return trimmed.starts_with(prefix); });
  if (!allowed_prefix || !url_has_usable_authority(trimmed)) return false;
  if (trimmed.size() > kMaxSignallingServerUrlBytes) return false;
  return !contains_white_space(trimmed);
}

std::optional<std::uint64_t> parse_connection_limit(std::string_view text) {
  return parse_unsigned_decimal<std::uint64_t>(text);
}

std::vector<std::string> split_allowed_sources(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

collectors::syslog::SyslogCollectorConfig syslog_collector_config(const CommandLineOptions& options) {
  collectors::syslog::SyslogCollectorConfig config;
  config.ingest_url = options.syslog_url.value_or("");
  config.bind = options.syslog_bind;
  if (options.syslog_tls_bind) {
    config.tls = collectors::syslog::SyslogTlsSettings{*options.syslog_tls_bind, options.syslog_tls_cert,
                                                       options.syslog_tls_key, options.syslog_tls_ca};
  }
  config.spool_path = options.syslog_spool;
  config.max_conns =
      options.syslog_max_conns == 0 ? collectors::syslog::kDefaultSyslogMaxConns : options.syslog_max_conns;
  config.allowed_ips = options.syslog_allowed_ips;
  config.device_id = std::nullopt;
  config.flush_interval_secs = collectors::syslog::kSyslogFlushIntervalSecs;
  return config;
}

collectors::netflow::NetflowCollectorConfig netflow_collector_config(const CommandLineOptions& options) {
  collectors::netflow::NetflowCollectorConfig config;
  config.ingest_url = options.netflow_url.value_or("");
  config.bind_address = options.netflow_bind;
  config.allowed_sources = options.netflow_allowed_ips;
  return config;
}

}  // namespace tarvexo::agent
