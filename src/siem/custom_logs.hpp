#pragma once
// The policy's own log files: what each has gained since the previous pass, scanned
// for web attacks, brute force and the policy's keywords.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/siem_settings.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

inline constexpr std::size_t kMaxLogFileEntries = 20;
inline constexpr std::size_t kMaxLogFiles = 25;
inline constexpr std::size_t kMaxLogPathBytes = 240;
inline constexpr std::size_t kMaxWildcardBaseEntries = 40;
inline constexpr std::size_t kMaxWildcardDirEntries = 100;
// A new, rotated or shrunk file is read from this far before its end...
inline constexpr std::uint64_t kFirstLogReadBytes = 65536;
// ...and no file ever from further back than this.
inline constexpr std::uint64_t kMaxLogReadBytes = 131072;

// The file paths of the first kMaxLogFileEntries entries: UTC date placeholders of
// `now_secs` filled in, each path once, wildcards in the last component and in one
// directory level expanded; at most kMaxLogFiles paths.
std::vector<std::string> expand_log_file_entries(std::span<const std::string> entries, std::uint64_t now_secs);

// What the file at `path` gained since the position stored for it in `offsets`
// (lossy UTF-8), the position moved on to the size the file had when opened.
// Nothing, with the position left as it is, when there is nothing new or the file
// cannot be read as a regular file.
std::optional<std::string> read_new_log_text(const std::string& path,
                                             std::map<std::string, LogReadPosition>& offsets);

// One step of the collection pass: the events found in the settings' `log_files`,
// with the read positions in `state.custom_log_offsets` moved on. Never fails.
std::vector<detection::SecurityEvent> collect_custom_log_events(const SiemSettings& settings, SiemCollector& state);
std::vector<detection::SecurityEvent> collect_custom_log_events_at(const SiemSettings& settings, SiemCollector& state,
                                                        std::uint64_t now_secs);

}  // namespace tarvexo::siem
