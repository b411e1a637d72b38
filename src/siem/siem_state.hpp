#pragma once
// The collector state: how far the security collectors have read, the last output of
// each command monitor, the time of the last container-event query and the file
// integrity baseline. The portal session loads it once, hands copies to the detection
// jobs and saves the copy each job returns after every answered check-in.
//
// File form: one compact JSON object with the 13 keys in declaration order, the three
// optional fields written as null when absent, `custom_log_offsets` values as arrays
// of two integers and `command_hashes` values as arrays of two strings. A file that
// does not read exactly so counts as no file: the default state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "detection/fim/fim_entry.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::siem {

inline constexpr std::string_view kSiemStateFileName = "siem-state.json";
// The temporary file is "siem-state.tmp.{pid}" in the state file's directory.
inline constexpr std::string_view kSiemStateTempStem = "siem-state";

// How far one custom log file was read: the file's inode and the byte offset.
struct LogReadPosition {
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  bool operator==(const LogReadPosition&) const = default;
};

// The last output of one command monitor: its SHA-256 (64 lower-case hexadecimal
// digits) and a preview of it.
struct CommandOutputDigest {
  std::string hash;
  std::string preview;
  bool operator==(const CommandOutputDigest&) const = default;
};

struct SiemCollector {
  // Positions of collectors for other platforms: read, carried and written back.
  std::map<std::string, std::uint64_t> win_last_records;
  std::optional<std::string> linux_path;
  std::uint64_t linux_inode = 0;
  std::uint64_t linux_offset = 0;
  // The last unified-log line already read.
  std::optional<std::string> journal_cursor;
  std::uint64_t audit_inode = 0;
  std::uint64_t audit_offset = 0;
  // By the log file's expanded path.
  std::map<std::string, LogReadPosition> custom_log_offsets;
  // By monitor key "{id}:{kind}:{target}".
  std::map<std::string, CommandOutputDigest> command_hashes;
  std::uint64_t macos_last_epoch = 0;
  // Unix seconds.
  std::optional<std::uint64_t> last_docker_events_ts;
  // By path, in byte order; each key equals its entry's path.
  std::map<std::string, detection::fim::FimEntry> fim_baseline;
  // The policy version the baseline belongs to; empty when none.
  std::string fim_policy_version;
  // Unified-log lines read but not yet matched against the Sigma rules: the pass that
  // read them ran out of its matching time. Kept in memory only, never in the file.
  std::vector<std::string> sigma_pending_lines;

  static constexpr auto json_fields() {
    using S = SiemCollector;
    return std::tuple{json::optional("win_last_records", &S::win_last_records),
                      json::optional("linux_path", &S::linux_path),
                      json::optional("linux_inode", &S::linux_inode),
                      json::optional("linux_offset", &S::linux_offset),
                      json::optional("journal_cursor", &S::journal_cursor),
                      json::optional("audit_inode", &S::audit_inode),
                      json::optional("audit_offset", &S::audit_offset),
                      json::optional("custom_log_offsets", &S::custom_log_offsets),
                      json::optional("command_hashes", &S::command_hashes),
                      json::optional("macos_last_epoch", &S::macos_last_epoch),
                      json::optional("last_docker_events_ts", &S::last_docker_events_ts),
                      json::optional("fim_baseline", &S::fim_baseline),
                      json::optional("fim_policy_version", &S::fim_policy_version)};
  }
  bool operator==(const SiemCollector&) const = default;
};

// The state as its file holds it (no final line break).
std::string siem_state_text(const SiemCollector& state);

// The saved state; the default state when the file is missing, unreadable, not UTF-8
// or not exactly a state. Never fails.
SiemCollector load_siem_state(const std::filesystem::path& path);

// Writes the state atomically (temporary file, mode 0600, flushed, renamed), the
// directory created when missing.
Result<void> save_siem_state(const SiemCollector& state, const std::filesystem::path& path);

}  // namespace tarvexo::siem

namespace tarvexo::json {

// Exactly an array of two unsigned integers: [inode, offset].
template <>
struct Codec<siem::LogReadPosition> {
  static Result<siem::LogReadPosition> read(const Value& v);
  template <class J>
  static J write(const siem::LogReadPosition& p) {
    return J::array({J(p.inode), J(p.offset)});
  }
};

// Exactly an array of two strings: [hash, preview].
template <>
struct Codec<siem::CommandOutputDigest> {
  static Result<siem::CommandOutputDigest> read(const Value& v);
  template <class J>
  static J write(const siem::CommandOutputDigest& d) {
    return J::array({J(d.hash), J(d.preview)});
  }
};

}  // namespace tarvexo::json
