#include "actions/network_isolation.hpp"

#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "netprobe/probe_target.hpp"
#include "host/command_runner.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "host/tls_trust.hpp"
#include "host/url.hpp"
#include "platform/name_resolution.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::actions {
namespace {

namespace ip = boost::asio::ip;

// The service's own hosts, set at build time: an agent that talks to them keeps
// both reachable, whichever of them the settings name.
constexpr std::array<std::string_view, 2> kBuiltInControlHosts = {TARVEXO_SIGNALLING_HOST, TARVEXO_PORTAL_HOST};

constexpr std::array<std::string_view, 2> kResolvConfPaths = {"/run/systemd/resolve/resolv.conf",
                                                               "/etc/resolv.conf"};

bool is_pf_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_pf_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_pf_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// A pf.conf line as pf reads it: the comment cut off, blanks around dropped.
bool pf_conf_has_line(std::string_view text, std::string_view wanted) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    if (trim_ascii(line.substr(0, line.find('#'))) == wanted) found = true;
  });
  return found;
}

std::vector<std::string> control_addresses(const std::vector<std::string>& hosts, const HostResolver& resolve) {
  std::set<std::string> addresses;
  for (const auto& host : hosts) {
    std::vector<ip::address> found;
    if (auto literal = parse_ip_address(host)) {
      found.push_back(*literal);
    } else if (resolve) {
      found = resolve(host);
    }
    for (const auto& address : found) {
      if (is_usable_address(address)) addresses.insert(address.to_string());
    }
  }
  return {addresses.begin(), addresses.end()};
}

std::vector<std::string> configured_resolvers() {
  std::vector<std::string> resolvers;
  for (std::string_view path : kResolvConfPaths) {
    auto text = read_file_capped(platform::system_path(path), kMaxResolvConfBytes);
    if (!text) continue;
    for (const auto& address : resolv_conf_nameservers(*text)) {
      if (address.is_loopback()) continue;
      std::string rendered = address.to_string();
      if (std::find(resolvers.begin(), resolvers.end(), rendered) == resolvers.end()) {
        resolvers.push_back(std::move(rendered));
      }
    }
  }
  return resolvers;
}

void store_isolated(std::string_view value) {
  // Not reported: the packet filter holds the isolation, the setting only mirrors it.
  (void)write_machine_settings({{machine_setting::isolated, value}});
}

ActionResult lift_isolation() {
  (void)run_pfctl({"-a", std::string(kIsolationAnchor), "-F", "all"});
  store_isolated("0");
  // The anchor file and its pf.conf lines stay; an anchor file still holding the
  // rules would isolate the machine again at the next boot or pf.conf reload.
  const auto anchor_file = platform::system_path(kIsolationAnchorFile);
  std::error_code error;
  if (std::filesystem::exists(anchor_file, error) || error) {
    if (!replace_pf_file(anchor_file, "")) return refused(kAnchorWriteFailedText);
  }
  return ActionResult{true, std::string(kLiftedText)};
}

}  // namespace

std::array<std::string_view, 2> built_in_control_hosts() { return kBuiltInControlHosts; }

IsolationEnvironment system_isolation_environment() {
  return IsolationEnvironment{
      .signalling_server_url =
          signalling_server_url(user_config_dir(), [](std::string_view key) { return read_machine_setting(key); }),
      .resolve =
          [](const std::string& host) {
            auto found = platform::resolve_with_system(host, kControlHostPort);
            return found ? std::move(*found) : std::vector<ip::address>{};
          },
  };
}

std::optional<std::string> host_from_url(std::string_view url) {
  // Only the host counts: any scheme, and a bare "host:port" is read as HTTPS.
  static constexpr UrlRules kRules{.schemes = {}, .other_schemes = true, .scheme_when_missing = "https"};
  const auto parts = read_url(trim(url), kRules);
  if (!parts) return std::nullopt;
  return std::string(bare_host(parts->host));
}

void push_unique_host(std::vector<std::string>& hosts, std::string_view host) {
  for (const auto& known : hosts) {
    if (equals_ignore_ascii_case(known, host)) return;
  }
  hosts.emplace_back(host);
}

std::vector<std::string> control_hosts(std::string_view portal_base_url, std::string_view signalling_server_url) {
  std::vector<std::string> hosts;
  for (std::string_view url : {portal_base_url, signalling_server_url}) {
    if (auto host = host_from_url(url)) push_unique_host(hosts, *host);
  }
  bool names_built_in = hosts.empty();
  for (const auto& host : hosts) {
    for (std::string_view built_in : kBuiltInControlHosts) names_built_in |= equals_ignore_ascii_case(host, built_in);
  }
  if (names_built_in) {
    for (std::string_view built_in : kBuiltInControlHosts) push_unique_host(hosts, built_in);
  }
  return hosts;
}

bool is_usable_address(const ip::address& address) {
  return !address.is_unspecified() && !address.is_loopback() && !address.is_multicast();
}

std::optional<ip::address> parse_ip_address(std::string_view text) {
  return netprobe::parse_address_literal(text);
}

std::vector<ip::address> resolv_conf_nameservers(std::string_view text) {
  std::vector<ip::address> found;
  for_each_line(text, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split_fields(line.substr(0, line.find('#')));
    if (fields.size() < 2 || fields[0] != "nameserver") return;
    const auto address = parse_ip_address(fields[1].substr(0, fields[1].find('%')));
    if (!address || address->is_unspecified() || address->is_multicast()) return;
    if (std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
  });
  return found;
}

std::string isolation_anchor_text(const std::vector<std::string>& resolvers,
                                  const std::vector<std::string>& control_addresses) {
  std::string text = "pass quick on lo0 all\npass quick proto udp to any port { 67, 68 }\n";
  if (resolvers.empty()) {
    text += "pass quick proto udp to any port 53\npass quick proto tcp to any port 53\n";
  }
  for (const auto& resolver : resolvers) {
    text += "pass quick proto udp to " + resolver + " port 53\n";
    text += "pass quick proto tcp to " + resolver + " port 53\n";
  }
  for (const auto& address : control_addresses) {
    text += "pass out quick to " + address + "\n";
    text += "pass in quick from " + address + "\n";
  }
  text += "block drop quick all\n";
  return text;
}

Result<void> ensure_pf_anchor_loaded(std::string_view name, std::string_view anchor_file) {
  // Isolation and the block table edit the same file: one rewrite at a time, so
  // neither drops the other's lines.
  static std::mutex pf_conf_mutex;
  std::lock_guard lock(pf_conf_mutex);
  const auto pf_conf = platform::system_path(kPfConfPath);
  auto text = read_file_capped(pf_conf, kMaxPfConfBytes);
  if (!text) return fail(text.error());
  const std::string anchor_line = "anchor \"" + std::string(name) + "\"";
  const std::string load_line =
      "load anchor \"" + std::string(name) + "\" from \"" + std::string(anchor_file) + "\"";
  bool changed = false;
  for (const std::string& line : {anchor_line, load_line}) {
    if (pf_conf_has_line(*text, line)) continue;
    if (!text->ends_with('\n')) *text += '\n';
    *text += line + "\n";
    changed = true;
  }
  if (!changed) return {};
  if (auto written = replace_pf_file(pf_conf, *text); !written) return written;
  (void)run_pfctl({"-f", std::string(kPfConfPath)});
  return {};
}

Result<void> replace_pf_file(const std::filesystem::path& path, std::string_view text) {
  constexpr AtomicWriteOptions kOptions{
      .create_directories = false, .mode = 0666, .apply_umask = true, .keep_target_mode_and_owner = true};
  auto written = write_file_atomic(path, text, kOptions);
  if (!written) return fail(Error{path.string() + ": " + written.error().message, written.error().kind});
  return {};
}

bool run_pfctl(std::vector<std::string> args) {
  return run_awaited_command(Command{.program = "pfctl", .args = std::move(args)}).succeeded();
}

std::vector<std::string> isolation_kept_addresses(const std::string& portal_base_url,
                                                  const IsolationEnvironment& environment) {
  std::vector<std::string> kept =
      control_addresses(control_hosts(portal_base_url, environment.signalling_server_url), environment.resolve);
  for (std::string& resolver : configured_resolvers()) kept.push_back(std::move(resolver));
  return kept;
}

ActionResult set_network_isolation(const std::string& portal_base_url, bool on) {
  return set_network_isolation_with(portal_base_url, on, system_isolation_environment());
}

ActionResult set_network_isolation_with(const std::string& portal_base_url, bool on,
                                        const IsolationEnvironment& environment) {
  const auto hosts = control_hosts(portal_base_url, environment.signalling_server_url);
  const auto addresses = control_addresses(hosts, environment.resolve);
  if (!on) return lift_isolation();
  if (addresses.empty()) return refused(kNoControlAddressText);

  const std::string rules = isolation_anchor_text(configured_resolvers(), addresses);
  if (!replace_pf_file(platform::system_path(kIsolationAnchorFile), rules)) return refused(kAnchorWriteFailedText);
  // Without the pf.conf reference the anchor's rules are never evaluated, so loading
  // them would report an isolation that does not hold.
  if (!ensure_pf_anchor_loaded(kIsolationAnchor, kIsolationAnchorFile)) return refused(kAnchorLoadFailedText);
  const bool loaded = run_pfctl({"-a", std::string(kIsolationAnchor), "-f", std::string(kIsolationAnchorFile)});
  (void)run_pfctl({"-e"});
  if (!loaded) return refused(kAnchorLoadFailedText);
  store_isolated("1");
  return ActionResult{true, std::string(kIsolatedText)};
}

}  // namespace tarvexo::actions
