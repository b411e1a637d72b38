#pragma once
// The ransomware canary guard: decoy documents planted in the canary directories and
// checked on every detection cycle. The portal session owns the guard and hands a copy
// to every detection job and the directories to the file watcher.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::detection {

// Only the first entries of the policy's list are looked at, rejected ones included.
inline constexpr std::size_t kMaxPolicyCanaryDirs = 15;
inline constexpr std::size_t kMaxCanaryDirEntryBytes = 220;
inline constexpr std::size_t kMaxHomeGuardDirs = 6;
inline constexpr std::string_view kPolicyCanarySubdir = ".tarvexo_canary";
inline constexpr std::string_view kHomeGuardSubdir = ".tarvexo_guard";
// How much of a file is read, and in which steps.
inline constexpr std::size_t kCanaryReadLimitBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kCanaryReadChunkBytes = 8 * 1024;
// Characters of a directory's path kept as its label in alerts.
inline constexpr std::size_t kMaxCanaryLabelScalars = 120;
// Files shorter than this are never judged by their entropy.
inline constexpr std::size_t kMinEntropyBytes = 16;
inline constexpr double kHighEntropyBitsPerByte = 7.2;

inline constexpr std::string_view kCanaryRuleCode = "ransomware_canary_tripped";
inline constexpr std::string_view kCanaryChannel = "TarvexoCanary";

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

struct CanaryDecoy {
  std::string name;
  std::string_view contents;
  // sha256_hex_string of the contents.
  std::string sha256;
};

// The three decoys keyed by file name.
std::map<std::string, CanaryDecoy, std::less<>> build_canary_decoy_set();

// Whether `sha256_hex` is the digest of the older plain-text form of the named decoy,
// which is replaced by the current form without an alert.
bool is_legacy_canary_decoy(std::string_view name, std::string_view sha256_hex);

// The guard with the built-in directories, armed unless the machine setting
// canary_disabled is "1". Blocking.
CanaryGuard init_canary_guard();

// Takes the policy's automatic-isolation switch and adds the policy's directories
// (each entry's ".tarvexo_canary" subdirectory) to the built-in ones; a changed list
// is armed at once. Blocking.
void setup_canary_dirs(CanaryGuard& guard, const std::vector<std::string>& canary_dirs,
                       bool auto_isolate);

// Plants the decoys in every current directory and records which hold them.
void arm_canary_dirs(CanaryGuard& guard);

// Plants the decoys in one directory; true when the directory then holds the budget
// decoy as a regular file. A directory on or under a symbolic link is left alone.
bool write_canary_decoys(const std::filesystem::path& dir);

// Replaces the content of an existing regular decoy file; anything else is left alone.
void rewrite_canary_decoy(const std::filesystem::path& path, std::string_view contents);

// Up to kCanaryReadLimitBytes of a regular file; anything else (a FIFO, a device, a
// directory) is an error, so no reader waits on it.
Result<std::string> read_file_head(const std::filesystem::path& path);

// The SHA-256 digest as 64 lowercase hexadecimal digits.
std::string sha256_hex_string(std::string_view bytes);

// Shannon entropy in bits per byte; 0 for no bytes.
double shannon_entropy(std::string_view bytes);

CanaryGuard clone_canary_guard_state(const CanaryGuard& guard);

struct CanaryCheckResult {
  std::vector<detection::SecurityEvent> events;
  // True only when the check raised events and automatic isolation is on.
  bool isolate = false;
  bool operator==(const CanaryCheckResult&) const = default;
};

// One check of the canary directories and their decoys; the guard is updated in
// place (reported alerts, arming). Blocking.
CanaryCheckResult check_canary_decoys(CanaryGuard& guard);

}  // namespace tarvexo::detection
