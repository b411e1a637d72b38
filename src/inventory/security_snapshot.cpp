#include "inventory/security_snapshot.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <type_traits>

#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "inventory/directory_listing.hpp"
#include "inventory/output_lines.hpp"
#include "inventory/probe_runner.hpp"
#include "platform/system_info.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::inventory {
namespace fs = std::filesystem;
namespace {

const std::vector<std::string> kAdminMembersProbe = {"dscl", ".", "-read", "/Groups/admin",
                                                     "GroupMembership"};
const std::vector<std::string> kLocalUsersProbe = {"dscl", ".", "-list", "/Users"};
const std::vector<std::string> kLoadedKextsProbe = {"kextstat", "-l"};
const std::vector<std::string> kEstablishedProbe = {"lsof", "-iTCP", "-sTCP:ESTABLISHED", "-nP"};
constexpr std::array<std::string_view, 2> kLaunchdDirs = {"/Library/LaunchDaemons",
                                                          "/Library/LaunchAgents"};
constexpr std::string_view kKernelExtensionsDir = "/Library/Extensions";
constexpr std::size_t kLsofMinPieces = 9;
// The bundle identifier is kextstat's sixth column.
constexpr std::size_t kKextstatBundleColumn = 5;

// The output of a probe that ran, whatever its status; empty when it did not start
// or ran out of time.
std::string output_if_started(const ProbeOutput& output) {
  return output.outcome == ProbeOutcome::exited ? decode_utf8_lossy(output.stdout_bytes)
                                                : std::string();
}

std::string output_if_succeeded(const ProbeOutput& output) {
  return output.succeeded() ? decode_utf8_lossy(output.stdout_bytes) : std::string();
}

EnrichedProcess enrich(const platform::ProcessInfo& process) {
  std::vector<std::string> arguments;
  arguments.reserve(process.argv.size());
  for (const auto& argument : process.argv) arguments.push_back(decode_utf8_lossy(argument));
  EnrichedProcess enriched{.pid = process.pid,
                           .ppid = process.ppid,
                           .name = first_chars(decode_utf8_lossy(process.name), kMaxProcessNameChars),
                           .exe = std::nullopt,
                           .cmdline = absent_if_empty(first_chars(trim(join_text(arguments, " ")),
                                                         kMaxCmdlineChars)),
                           .user = std::nullopt};
  if (process.exe) {
    enriched.exe =
        absent_if_empty(first_chars(trim(decode_utf8_lossy(process.exe->native())), kMaxExePathChars));
  }
  if (process.uid) enriched.user = first_chars(std::to_string(*process.uid), kMaxUserChars);
  return enriched;
}

void collect_processes(SecuritySnapshot& snapshot) {
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processes(info);
  snapshot.process_count = static_cast<std::uint32_t>(info.processes.size());
  for (const auto& process : info.processes) {
    if (snapshot.processes_enriched.size() >= kMaxEnrichedProcesses) break;
    snapshot.processes_enriched.push_back(enrich(process));
  }
}

void collect_local_users(SecuritySnapshot& snapshot) {
  const std::string admin_text = output_if_started(run_probe(kAdminMembersProbe));
  std::set<std::string_view> admins;
  for (std::string_view piece : whitespace_pieces(admin_text)) admins.insert(piece);
  const std::string users_text = output_if_started(run_probe(kLocalUsersProbe));
  for (std::string_view line : output_lines(users_text)) {
    if (snapshot.local_users.size() >= kMaxLocalUsers) break;
    const std::string_view name = trim(line);
    if (name.empty() || name.starts_with('_')) continue;
    snapshot.local_users.push_back({.name = std::string(name),
                                    .is_admin = admins.contains(name),
                                    .enabled = true,
                                    .shell_or_home = std::nullopt});
  }
}

void collect_launchd_entries(SecuritySnapshot& snapshot) {
  for (std::string_view dir : kLaunchdDirs) {
    for (const fs::path& entry :
         first_directory_entries(platform::system_path(dir), kMaxLaunchdEntriesPerDir)) {
      if (snapshot.scheduled_tasks.size() >= kMaxScheduledTasks) return;
      snapshot.scheduled_tasks.push_back(
          {.name = first_chars(file_name_text(entry), kMaxLaunchdNameChars),
           .source = std::string(dir),
           .command = std::nullopt});
    }
  }
}

void collect_kernel_modules(SecuritySnapshot& snapshot) {
  for (const fs::path& entry :
       first_directory_entries(platform::system_path(kKernelExtensionsDir), kMaxKernelModules)) {
    snapshot.kernel_modules.push_back(first_chars(file_name_text(entry), kMaxModuleNameChars));
  }
}

void collect_loaded_drivers(SecuritySnapshot& snapshot) {
  const std::string text = output_if_succeeded(run_probe(kLoadedKextsProbe));
  const auto lines = output_lines(text);
  for (std::size_t i = 0; i < lines.size() && i < kMaxKextstatLines; ++i) {
    const auto pieces = whitespace_pieces(lines[i]);
    if (pieces.size() <= kKextstatBundleColumn) continue;
    snapshot.loaded_drivers.push_back(first_chars(pieces[kKextstatBundleColumn], kMaxModuleNameChars));
  }
}

void collect_established_connections(SecuritySnapshot& snapshot) {
  const std::string text = output_if_succeeded(run_probe(kEstablishedProbe));
  const auto lines = output_lines(text);
  // The first line is the column header.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (snapshot.established_connections.size() >= kMaxEstablishedConnections) break;
    if (auto connection = parse_established_line(lines[i])) {
      snapshot.established_connections.push_back(std::move(*connection));
    }
  }
}

// The fingerprint text, written by hand so that its bytes are fixed whatever a JSON
// library does with key order, numbers or escapes.
class HashText {
 public:
  std::string take() { return std::move(out_); }

  void begin_object() { out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array(std::string_view key) { this->key(key); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }
  void element() { separate(); }

  void member(std::string_view key, std::string_view value) { this->key(key); string(value); }
  void member(std::string_view key, bool value) { this->key(key); out_ += value ? "true" : "false"; }
  void member(std::string_view key, std::uint64_t value) {
    this->key(key);
    out_ += std::to_string(value);
  }
  void string_element(std::string_view value) { separate(); string(value); }

  template <class T>
  void optional_member(std::string_view key, const std::optional<T>& value) {
    if (value) member(key, *value);
  }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void key(std::string_view key) {
    separate();
    string(key);
    out_ += ':';
  }
  // The snapshot escapes texts as every compact record does: quotation mark, reverse
  // solidus, \b \t \n \f \r, other control characters as \u00xx, the rest as UTF-8.
  void string(std::string_view text) {
    json::append_json_string(out_, text);
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
};

void write_hash_item(HashText& text, const LocalUser& user) {
  text.begin_object();
  text.member("name", user.name);
  text.member("is_admin", user.is_admin);
  text.member("enabled", user.enabled);
  text.optional_member("shell_or_home", user.shell_or_home);
  text.end_object();
}

void write_hash_item(HashText& text, const BrowserExtension& extension) {
  text.begin_object();
  text.member("browser", extension.browser);
  text.member("id", extension.id);
  text.member("name", extension.name);
  text.optional_member("version", extension.version);
  text.end_object();
}

void write_hash_item(HashText& text, const ScheduledTask& task) {
  text.begin_object();
  text.member("name", task.name);
  text.member("source", task.source);
  text.optional_member("command", task.command);
  text.end_object();
}

void write_hash_item(HashText& text, const EstablishedConnection& connection) {
  text.begin_object();
  text.member("proto", connection.proto);
  text.member("local_addr", connection.local_addr);
  text.member("remote_addr", connection.remote_addr);
  text.member("remote_port", std::uint64_t{connection.remote_port});
  if (connection.pid) text.member("pid", std::uint64_t{*connection.pid});
  text.optional_member("proc_name", connection.proc_name);
  text.end_object();
}

void write_hash_item(HashText& text, const EnrichedProcess& process) {
  text.begin_object();
  text.member("pid", std::uint64_t{process.pid});
  if (process.ppid) text.member("ppid", std::uint64_t{*process.ppid});
  text.member("name", process.name);
  text.optional_member("exe", process.exe);
  text.optional_member("cmdline", process.cmdline);
  text.optional_member("user", process.user);
  text.end_object();
}

void write_hash_item(HashText& text, const std::string& value) { text.string_element(value); }

template <class T>
void write_list(HashText& text, std::string_view key, const std::vector<T>& list) {
  text.begin_array(key);
  for (const T& item : list) {
    if constexpr (!std::is_same_v<T, std::string>) text.element();
    write_hash_item(text, item);
  }
  text.end_array();
}

template <class T>
void write_list_if_any(HashText& text, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) write_list(text, key, list);
}

template <class T>
Result<void> write_list_field(json::Value& object, std::string_view key,
                              const std::vector<T>& list) {
  if (!object.is_object()) return fail(std::string(key) + ": target is not a JSON object");
  object[std::string(key)] = json::to_json(list);
  return {};
}

}  // namespace

std::optional<EstablishedConnection> parse_established_line(std::string_view line) {
  const auto pieces = whitespace_pieces(line);
  if (pieces.size() < kLsofMinPieces) return std::nullopt;
  const auto pair = std::ranges::find_if(
      pieces, [](std::string_view piece) { return piece.find("->") != std::string_view::npos; });
  if (pair == pieces.end()) return std::nullopt;
  const std::size_t arrow = pair->find("->");
  const std::string_view remote = pair->substr(arrow + 2);
  const std::size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_unsigned_decimal<std::uint16_t>(remote.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = remote.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return EstablishedConnection{
      .proto = "tcp",
      .local_addr = first_chars(pair->substr(0, arrow), kMaxAddressChars),
      .remote_addr = first_chars(host, kMaxAddressChars),
      .remote_port = *port,
      .pid = parse_unsigned_decimal<std::uint32_t>(pieces[1]),
      .proc_name = absent_if_empty(first_chars(trim(pieces[0]), kMaxProcessNameChars)),
  };
}

std::string inventory_hash_input(const SecuritySnapshot& snapshot) {
  HashText text;
  text.begin_object();
  write_list(text, "local_users", snapshot.local_users);
  write_list(text, "browser_extensions", snapshot.browser_extensions);
  write_list(text, "scheduled_tasks", snapshot.scheduled_tasks);
  write_list(text, "kernel_modules", snapshot.kernel_modules);
  text.member("process_count", std::uint64_t{snapshot.process_count});
  write_list_if_any(text, "established_connections", snapshot.established_connections);
  write_list_if_any(text, "processes_enriched", snapshot.processes_enriched);
  write_list_if_any(text, "loaded_drivers", snapshot.loaded_drivers);
  text.end_object();
  return text.take();
}

std::string compute_inventory_hash(const SecuritySnapshot& snapshot) {
  return sha256_hex(inventory_hash_input(snapshot));
}

SecuritySnapshot collect_security_snapshot() {
  SecuritySnapshot snapshot;
  collect_processes(snapshot);
  collect_local_users(snapshot);
  collect_launchd_entries(snapshot);
  collect_kernel_modules(snapshot);
  collect_loaded_drivers(snapshot);
  collect_established_connections(snapshot);
  scan_browser_extensions(snapshot.browser_extensions);
  snapshot.inventory_hash = compute_inventory_hash(snapshot);
  return snapshot;
}

Result<void> write_established_connections_field(json::Value& object,
                                                 const std::vector<EstablishedConnection>& list) {
  return write_list_field(object, "established_connections", list);
}

Result<void> write_processes_enriched_field(json::Value& object,
                                            const std::vector<EnrichedProcess>& list) {
  return write_list_field(object, "processes_enriched", list);
}

}  // namespace tarvexo::inventory
