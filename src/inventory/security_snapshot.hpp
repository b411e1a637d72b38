#pragma once
// The security snapshot that the portal keeps as the extended inventory: local
// users, launchd entries, kernel extensions, processes, established connections and
// browser extensions, with a fingerprint of all of it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "inventory/browser_extensions.hpp"

namespace tarvexo::inventory {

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

// Put "established_connections" / "processes_enriched" into the object under
// construction, one object per element (absent members left out).
Result<void> write_established_connections_field(json::Value& object,
                                                 const std::vector<EstablishedConnection>& list);
Result<void> write_processes_enriched_field(json::Value& object,
                                            const std::vector<EnrichedProcess>& list);

}  // namespace tarvexo::inventory
