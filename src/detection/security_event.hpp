#pragma once
// The detection event record of the whole agent. Two JSON forms: the queue line
// (compact, fields in declaration order) and the report form (a generic value with
// sorted keys). Absent optional fields are left out of both, never written as null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/json.hpp"

namespace tarvexo::detection {

struct SecurityEvent {
  std::string rule_code;
  std::optional<std::uint32_t> event_id;
  std::optional<std::string> channel;
  std::optional<std::string> source_ip;
  std::optional<std::string> username;
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> logon_type;
  std::optional<std::string> workstation;
  std::optional<std::string> sub_status;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> process_name;
  std::optional<std::string> parent_process;
  std::optional<std::string> command_line;
  std::string summary;
  std::optional<std::string> occurred_at;
  std::optional<std::string> title;
  std::optional<std::string> severity;
  std::optional<std::string> mitre_id;

  static constexpr auto json_fields() {
    using E = SecurityEvent;
    return std::tuple{json::required("rule_code", &E::rule_code),
                      json::omit_absent("event_id", &E::event_id),
                      json::omit_absent("channel", &E::channel),
                      json::omit_absent("source_ip", &E::source_ip),
                      json::omit_absent("username", &E::username),
                      json::omit_absent("count", &E::count),
                      json::omit_absent("logon_type", &E::logon_type),
                      json::omit_absent("workstation", &E::workstation),
                      json::omit_absent("sub_status", &E::sub_status),
                      json::omit_absent("pid", &E::pid),
                      json::omit_absent("process_name", &E::process_name),
                      json::omit_absent("parent_process", &E::parent_process),
                      json::omit_absent("command_line", &E::command_line),
                      json::required("summary", &E::summary),
                      json::omit_absent("occurred_at", &E::occurred_at),
                      json::omit_absent("title", &E::title),
                      json::omit_absent("severity", &E::severity),
                      json::omit_absent("mitre_id", &E::mitre_id)};
  }
  bool operator==(const SecurityEvent&) const = default;
};

// The report form: a generic JSON object (keys sorted), absent fields left out.
json::Value security_event_to_json(const SecurityEvent& event);

// One queue line: the compact object in declaration order followed by "\n".
std::string security_event_queue_line(const SecurityEvent& event);

// Reads one queue line (without its line break): exactly one JSON object, white
// space around it allowed. Nothing when the line is unreadable.
std::optional<SecurityEvent> read_security_event_line(std::string_view line);

SecurityEvent clone_security_event(const SecurityEvent& event);

// Scalar values kept of an event's summary.
inline constexpr std::size_t kMaxEventSummaryScalars = 400;

// Outside text as every producer puts it into an event: trimmed, cut to
// `max_scalars` scalar values; nothing when that leaves an empty text or "-".
// `text` is valid UTF-8.
std::optional<std::string> event_text(std::string_view text, std::size_t max_scalars);

// A summary: trimmed and cut to kMaxEventSummaryScalars scalar values.
std::string event_summary(std::string_view text);

}  // namespace tarvexo::detection
