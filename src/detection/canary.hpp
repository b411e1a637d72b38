#pragma once
// The ransomware canary guard: the decoy directories the portal session owns and
// hands to every detection job and to the file watcher.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "siem/security_event.hpp"

namespace tarvexo::detection {

// Only the first entries of the policy's list are looked at, rejected ones included.
inline constexpr std::size_t kMaxPolicyCanaryDirs = 15;
inline constexpr std::size_t kMaxCanaryDirEntryBytes = 220;
inline constexpr std::size_t kMaxHomeGuardDirs = 6;
inline constexpr std::string_view kPolicyCanarySubdir = ".tarvexo_canary";
inline constexpr std::string_view kHomeGuardSubdir = ".tarvexo_guard";

struct CanaryGuard {
  // The current canary directories, in path order once the policy's are added.
  std::vector<std::filesystem::path> dirs;
  // The built-in directories, fixed at start.
  std::vector<std::filesystem::path> base_dirs;
  // Directories in which the decoys were planted at least once.
  std::set<std::filesystem::path> armed_dirs;
  // Alerts already reported; each raises one event for the life of the guard.
  std::set<std::string> reported_alerts;
  bool enabled = true;
  // Whether the last arming planted decoys in at least one directory.
  bool active = false;
  bool auto_isolate = false;
  bool operator==(const CanaryGuard&) const = default;
};

// The guard with the built-in directories; disabled when the machine setting
// canary_disabled is "1". Planting the decoys is not built yet, so the guard stays
// inactive.
CanaryGuard init_canary_guard();

// Takes the policy's automatic-isolation switch and adds the policy's directories
// (each entry's ".tarvexo_canary" subdirectory) to the built-in ones.
void setup_canary_dirs(CanaryGuard& guard, const std::vector<std::string>& canary_dirs,
                       bool auto_isolate);

CanaryGuard clone_canary_guard_state(const CanaryGuard& guard);

struct CanaryCheckResult {
  std::vector<siem::SecurityEvent> events;
  // True only when the check raised events and automatic isolation is on.
  bool isolate = false;
  bool operator==(const CanaryCheckResult&) const = default;
};

// One check of the canary directories and their decoys; the guard is updated in
// place. No decoy is planted yet, so there is nothing to find tripped: no events and
// no isolation request.
CanaryCheckResult check_canary_decoys(CanaryGuard& guard);

}  // namespace tarvexo::detection
