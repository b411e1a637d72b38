#pragma once
// The security snapshot that the portal keeps as the extended inventory: local
// users, launchd entries, kernel extensions, processes, established connections and
// browser extensions, with a fingerprint of all of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "inventory/browser_extensions.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxLocalUsers = 60;
inline constexpr std::size_t kMaxLaunchdEntriesPerDir = 30;
inline constexpr std::size_t kMaxScheduledTasks = 60;
inline constexpr std::size_t kMaxKernelModules = 80;
inline constexpr std::size_t kMaxKextstatLines = 100;
inline constexpr std::size_t kMaxEnrichedProcesses = 100;
inline constexpr std::size_t kMaxEstablishedConnections = 100;
inline constexpr std::size_t kMaxLaunchdNameChars = 80;
inline constexpr std::size_t kMaxModuleNameChars = 64;
inline constexpr std::size_t kMaxAddressChars = 64;
inline constexpr std::size_t kMaxProcessNameChars = 120;
inline constexpr std::size_t kMaxCmdlineChars = 400;
inline constexpr std::size_t kMaxExePathChars = 240;
inline constexpr std::size_t kMaxUserChars = 64;

struct LocalUser {
  std::string name;
  bool is_admin = false;
  bool enabled = true;
  std::optional<std::string> shell_or_home;

  static constexpr auto json_fields() {
    using U = LocalUser;
    return std::tuple{json::required("name", &U::name), json::required("is_admin", &U::is_admin),
                      json::required("enabled", &U::enabled),
                      json::omit_absent("shell_or_home", &U::shell_or_home)};
  }
  bool operator==(const LocalUser&) const = default;
};

struct ScheduledTask {
  std::string name;
  // The directory the entry was found in.
  std::string source;
  std::optional<std::string> command;

  static constexpr auto json_fields() {
    using T = ScheduledTask;
    return std::tuple{json::required("name", &T::name), json::required("source", &T::source),
                      json::omit_absent("command", &T::command)};
  }
  bool operator==(const ScheduledTask&) const = default;
};

struct EstablishedConnection {
  std::string proto = "tcp";
  std::string local_addr;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> proc_name;

  static constexpr auto json_fields() {
    using C = EstablishedConnection;
    return std::tuple{json::required("proto", &C::proto),
                      json::required("local_addr", &C::local_addr),
                      json::required("remote_addr", &C::remote_addr),
                      json::required("remote_port", &C::remote_port),
                      json::omit_absent("pid", &C::pid),
                      json::omit_absent("proc_name", &C::proc_name)};
  }
  bool operator==(const EstablishedConnection&) const = default;
};

struct EnrichedProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;
  std::string name;
  std::optional<std::string> exe;
  std::optional<std::string> cmdline;
  // The owner's numeric user id in decimal.
  std::optional<std::string> user;

  static constexpr auto json_fields() {
    using P = EnrichedProcess;
    return std::tuple{json::required("pid", &P::pid), json::omit_absent("ppid", &P::ppid),
                      json::required("name", &P::name), json::omit_absent("exe", &P::exe),
                      json::omit_absent("cmdline", &P::cmdline),
                      json::omit_absent("user", &P::user)};
  }
  bool operator==(const EnrichedProcess&) const = default;
};

struct SecuritySnapshot {
  std::vector<LocalUser> local_users;
  std::vector<BrowserExtension> browser_extensions;
  std::vector<ScheduledTask> scheduled_tasks;
  std::vector<std::string> kernel_modules;
  std::uint32_t process_count = 0;
  std::vector<EstablishedConnection> established_connections;
  std::vector<EnrichedProcess> processes_enriched;
  std::vector<std::string> loaded_drivers;
  // SHA-256 of the rest of the snapshot, lower-case hexadecimal.
  std::optional<std::string> inventory_hash;
  bool operator==(const SecuritySnapshot&) const = default;
};

// Takes the snapshot: processes, local users, launchd entries, kernel extensions,
// established connections, browser extensions, then the fingerprint. Blocking; runs
// programs one at a time. Never fails: a source that cannot be read adds nothing.
SecuritySnapshot collect_security_snapshot();

// The fingerprint of the snapshot (its inventory_hash not counted): SHA-256 in
// lower-case hexadecimal of `inventory_hash_input`.
std::string compute_inventory_hash(const SecuritySnapshot& snapshot);
// The compact JSON text the fingerprint covers, keys in declaration order.
std::string inventory_hash_input(const SecuritySnapshot& snapshot);

// One line of `lsof -iTCP -sTCP:ESTABLISHED -nP` after the header; none for a line
// that names no usable address pair.
std::optional<EstablishedConnection> parse_established_line(std::string_view line);

// Put "established_connections" / "processes_enriched" into the object under
// construction, one object per element (absent members left out).
Result<void> write_established_connections_field(json::Value& object,
                                                 const std::vector<EstablishedConnection>& list);
Result<void> write_processes_enriched_field(json::Value& object,
                                            const std::vector<EnrichedProcess>& list);

}  // namespace tarvexo::inventory
