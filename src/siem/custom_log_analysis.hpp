#pragma once
// What the new text of one policy log file holds: records (single lines or joined
// multi-line records), the client and user of structured lines, and web attacks,
// database brute force, failed logins and the policy's keywords found in them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"

namespace tarvexo::siem {

inline constexpr std::size_t kMaxCustomLogEvents = 25;
// Compiled-program limit of the policy's record-start pattern.
inline constexpr int kMultilinePatternMaxBytes = 131072;
// A joined record takes no continuation once it is this long...
inline constexpr std::size_t kMaxJoinedRecordBytes = 1200;
// ...and a continuation is cut so that the record stays within this before " | ".
inline constexpr std::size_t kJoinedRecordKeepBytes = 1197;
inline constexpr std::size_t kMinKeywordBytes = 3;
inline constexpr std::size_t kMaxCustomLogChannelScalars = 64;
inline constexpr std::size_t kMaxCustomLogAddressScalars = 64;
inline constexpr std::size_t kMaxCustomLogUserScalars = 120;
inline constexpr std::size_t kMaxCustomLogMatchScalars = 120;

// Bytes percent-decoded once: "%" and two hexadecimal digits become that byte (a
// zero byte becomes a space), any other "%" stays, "+" stays; read as lossy UTF-8.
std::string percent_decode(std::string_view text);

// The client address, the user and the text to analyse of one record, read from a
// JSON object line, a web access-log line or a W3C extended log line.
struct StructuredFields {
  std::string client_address;
  std::string user;
  std::string analysis_text;
  bool operator==(const StructuredFields&) const = default;
};
StructuredFields structured_fields(std::string_view record);

// The records of valid UTF-8 text: one per non-empty line, or, when `multiline` is
// set or a pattern is given, lines joined to the record they continue.
std::vector<std::string> custom_log_records(std::string_view text, bool multiline,
                                            const std::optional<std::string>& multiline_pattern);

// The events of valid UTF-8 text read from the log `label` names, in record order,
// at most kMaxCustomLogEvents.
std::vector<detection::SecurityEvent> scan_custom_logs(std::string_view label, std::string_view text,
                                            std::span<const std::string> keywords, bool multiline,
                                            const std::optional<std::string>& multiline_pattern);

}  // namespace tarvexo::siem
