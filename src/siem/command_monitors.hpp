#pragma once
// Command-output monitors: pieces of system state named by the policy (local users,
// scheduled jobs, the ARP table, listening ports, a directory, kernel extensions,
// firewall rules, a service), each compared by digest with its last snapshot, a
// change reported with a redacted line diff. The first snapshot is the baseline.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/siem_settings.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

inline constexpr std::size_t kMaxMonitorRules = 10;
inline constexpr std::uint64_t kMonitorCommandTimeoutSecs = 5;
inline constexpr std::size_t kMaxMonitorPreviewScalars = 1200;
inline constexpr std::size_t kMaxCronDirEntries = 15;
inline constexpr std::size_t kMaxListedDirEntries = 100;
inline constexpr std::size_t kMaxListedDirTargetBytes = 240;
inline constexpr std::uint64_t kMaxMonitorFileBytes = 1024 * 1024;

// The snapshot text with trailing white space and blank lines gone, and every
// "[digits:digits]" counter read as "[cnt]", so that traffic counters alone are no
// change.
std::string normalize_monitor_line(std::string_view snapshot);

// The names of the directory's first kMaxListedDirEntries entries, sorted byte-wise;
// nothing when the directory cannot be read.
std::optional<std::vector<std::string>> snapshot_directory_listing(const std::filesystem::path& dir);

// One step of the collection pass over the first kMaxMonitorRules rules: the
// changes since the stored snapshots, in rule order; `state.command_hashes` updated.
std::vector<detection::SecurityEvent> collect_command_monitor_events(const std::vector<LogCommandRule>& rules,
                                                          SiemCollector& state);

}  // namespace tarvexo::siem
