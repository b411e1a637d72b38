#include "siem/command_monitors.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "detection/fim/redacting_diff.hpp"
#include "foundation/crypto.hpp"
#include "host/files.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"
#include "siem/collector_command.hpp"

namespace tarvexo::siem {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMonitorRuleCode = "command_output_changed";
constexpr std::string_view kMonitorChannel = "CommandMonitor";

std::optional<std::string> read_utf8_file(const fs::path& path) {
  // Anything may stand in /etc/cron.d: only regular files are read.
  auto text = read_regular_file_capped(path, kMaxMonitorFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> monitor_command(const std::string& program, std::vector<std::string> args) {
  return run_collector_command(program, args, kMonitorCommandTimeoutSecs);
}

std::optional<std::string> users_snapshot(std::string_view) {
  return read_utf8_file(platform::system_path("/etc/passwd"));
}

std::optional<std::string> crontab_snapshot(std::string_view) {
  std::string text = read_utf8_file(platform::system_path("/etc/crontab")).value_or("");
  std::error_code error;
  fs::directory_iterator entries(platform::system_path("/etc/cron.d"), error);
  std::size_t taken = 0;
  for (; !error && entries != fs::directory_iterator() && taken < kMaxCronDirEntries; entries.increment(error)) {
    ++taken;
    text += '\n';
    if (auto entry = read_utf8_file(entries->path())) text += *entry;
  }
  if (trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> arp_snapshot(std::string_view) { return monitor_command("arp", {"-a"}); }

// Only the lines naming one of the target's ports, when the target is a list of
// ports ("22,443" or "*:22"); otherwise the whole output.
std::string filter_port_lines(std::string_view output, std::string_view target) {
  target = trim(target);
  const bool is_port_list =
      !target.empty() && std::ranges::all_of(target, [](char c) { return is_ascii_digit(c) || c == ':' || c == ','; });
  if (!is_port_list) return std::string(output);
  std::vector<std::string_view> tokens;
  for (std::string_view rest = target; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view token = trim(rest.substr(0, comma));
    if (!token.empty()) tokens.push_back(token);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::string_view> kept;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (std::ranges::any_of(tokens, [&](std::string_view t) { return line.find(t) != std::string_view::npos; })) {
      kept.push_back(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return join_text(kept, "\n");
}

std::optional<std::string> open_ports_snapshot(std::string_view target) {
  auto output = monitor_command("lsof", {"-iTCP", "-sTCP:LISTEN", "-P", "-n"});
  if (!output) return std::nullopt;
  return filter_port_lines(*output, target);
}

std::optional<std::string> dir_listing_snapshot(std::string_view target) {
  target = trim(target);
  if (target.empty() || target.size() > kMaxListedDirTargetBytes || target.find('\0') != std::string_view::npos ||
      target.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  auto names = snapshot_directory_listing(fs::path(target));
  if (!names) return std::nullopt;
  return join_text(*names, "\n");
}

std::optional<std::string> kernel_modules_snapshot(std::string_view) { return monitor_command("kextstat", {}); }

std::optional<std::string> firewall_rules_snapshot(std::string_view) { return monitor_command("pfctl", {"-sr"}); }

std::optional<std::string> service_status_snapshot(std::string_view target) {
  // The name becomes an argument of launchctl: only account-like names are asked for.
  if (!is_manageable_account_name(target)) return std::nullopt;
  const std::string name(trim(target));
  auto output = monitor_command("launchctl", {"list", name});
  return name + ": " + (output ? std::string(trim(*output)) : std::string("not-loaded"));
}

struct MonitorKind {
  std::string_view kind;
  std::string_view display_name;
  std::optional<std::string> (*snapshot)(std::string_view target);
};

constexpr MonitorKind kMonitorKinds[] = {
    {"users", "Yerel Kullanıcılar", users_snapshot},
    {"crontab", "Crontab", crontab_snapshot},
    {"scheduled_tasks", "Crontab", crontab_snapshot},
    {"arp_table", "ARP Tablosu", arp_snapshot},
    {"open_ports", "Açık Portlar", open_ports_snapshot},
    {"port_check", "Açık Portlar", open_ports_snapshot},
    {"dir_listing", "Dizin İçeriği", dir_listing_snapshot},
    {"kernel_modules", "Kernel Extensions", kernel_modules_snapshot},
    {"firewall_rules", "Güvenlik Duvarı Kuralları", firewall_rules_snapshot},
    {"service_status", "Servis Durumu", service_status_snapshot},
};

const MonitorKind* find_monitor_kind(std::string_view kind) {
  for (const MonitorKind& entry : kMonitorKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// "[12:345]" and the like: digits, one ":", digits, nothing else.
bool is_counter_group(std::string_view inside) {
  const std::size_t colon = inside.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == inside.size()) return false;
  return std::ranges::all_of(inside.substr(0, colon), is_ascii_digit) &&
         std::ranges::all_of(inside.substr(colon + 1), is_ascii_digit);
}

std::string replace_counters(std::string_view line) {
  std::string out;
  while (!line.empty()) {
    const std::size_t open = line.find('[');
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    out += line.substr(0, open);
    std::string_view inside = line.substr(open + 1, close - open - 1);
    // A nested "[" starts the next candidate group.
    if (const std::size_t nested = inside.rfind('['); nested != std::string_view::npos) {
      out += line.substr(open, nested + 1);
      line.remove_prefix(open + 1 + nested);
      continue;
    }
    out += is_counter_group(inside) ? std::string_view("[cnt]") : line.substr(open, close - open + 1);
    line.remove_prefix(close + 1);
  }
  out += line;
  return out;
}

detection::SecurityEvent change_event(std::string_view display_name, std::optional<std::string> diff) {
  detection::SecurityEvent event;
  event.rule_code = std::string(kMonitorRuleCode);
  event.channel = std::string(kMonitorChannel);
  event.summary = detection::event_summary("Komut/sistem çıktısı değişti (" + std::string(display_name) + ")");
  event.command_line = std::move(diff);
  event.count = 1;
  return event;
}

}  // namespace

std::string normalize_monitor_line(std::string_view snapshot) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t end = snapshot.find('\n');
    std::string_view line = trim_end(snapshot.substr(0, end));
    if (!line.empty()) lines.push_back(replace_counters(line));
    if (end == std::string_view::npos) break;
    snapshot.remove_prefix(end + 1);
  }
  return join_text(lines, "\n");
}

std::optional<std::vector<std::string>> snapshot_directory_listing(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (; !error && entries != fs::directory_iterator() && names.size() < kMaxListedDirEntries;
       entries.increment(error)) {
    names.push_back(decode_utf8_lossy(entries->path().filename().native()));
  }
  std::ranges::sort(names);
  return names;
}

std::vector<detection::SecurityEvent> collect_command_monitor_events(const std::vector<LogCommandRule>& rules,
                                                          SiemCollector& state) {
  std::vector<detection::SecurityEvent> events;
  const std::size_t examined = std::min(rules.size(), kMaxMonitorRules);
  for (std::size_t i = 0; i < examined; ++i) {
    const LogCommandRule& rule = rules[i];
    const MonitorKind* kind = find_monitor_kind(rule.kind);
    if (kind == nullptr) continue;
    auto snapshot = kind->snapshot(rule.target);
    if (!snapshot) continue;
    const std::string normalized = normalize_monitor_line(*snapshot);
    if (normalized.empty()) continue;

    CommandOutputDigest digest{sha256_hex(normalized),
                               std::string(truncate_scalars(trim(normalized), kMaxMonitorPreviewScalars))};
    const std::string key = rule.id + ":" + rule.kind + ":" + std::string(trim(rule.target));
    auto stored = state.command_hashes.find(key);
    if (stored == state.command_hashes.end()) {
      state.command_hashes.emplace(key, std::move(digest));
      continue;
    }
    if (stored->second.hash == digest.hash) continue;
    auto diff = detection::fim::diff_file_contents(stored->second.preview, digest.preview);
    stored->second = std::move(digest);
    events.push_back(change_event(kind->display_name, std::move(diff)));
  }
  return events;
}

}  // namespace tarvexo::siem
