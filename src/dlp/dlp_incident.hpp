#pragma once
// DLP incidents waiting for the next full report: one queue of at most 100, oldest
// dropped first, never written to disk. The DLP service owns it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::dlp {

inline constexpr std::size_t kMaxQueuedDlpIncidents = 100;

struct DlpIncident {
  // Where the data was going: "webmail", "clipboard", "ai", "cloud", "usb".
  std::string channel;
  // What the agent did: "blocked", "coached", "masked", "audited", "quarantined".
  std::string action;
  std::string rule_type;
  std::string severity;
  std::string target;
  std::uint64_t matched_count = 0;
  // Redacted, never the clear value.
  std::string sample_redacted;
  std::string user_name;
  // Unix seconds.
  std::uint64_t occurred_at = 0;
  std::optional<json::Value> metadata;

  static constexpr auto json_fields() {
    using I = DlpIncident;
    return std::tuple{json::required("channel", &I::channel),
                      json::required("action", &I::action),
                      json::required("rule_type", &I::rule_type),
                      json::required("severity", &I::severity),
                      json::required("target", &I::target),
                      json::required("matched_count", &I::matched_count),
                      json::required("sample_redacted", &I::sample_redacted),
                      json::required("user_name", &I::user_name),
                      json::required("occurred_at", &I::occurred_at),
                      json::omit_absent("metadata", &I::metadata)};
  }
  bool operator==(const DlpIncident&) const = default;
};

// Lock order: a leaf; held only to push, move out or put back.
struct DlpIncidentQueue {
  std::mutex mutex;
  std::deque<DlpIncident> incidents;
};

// Adds the incident at the back; the oldest go first when the queue is full.
void push_dlp_incident(DlpIncidentQueue& queue, DlpIncident incident);

// Takes every queued incident, oldest first; the queue is empty afterwards.
std::vector<DlpIncident> drain_dlp_incidents(DlpIncidentQueue& queue);

// Gives back incidents that were drained for a report the portal did not take: they
// go back to the front, ahead of those queued meanwhile, in their order. The queue
// still keeps only the newest 100, so when room runs out the oldest given ones go.
void requeue_dlp_incidents(DlpIncidentQueue& queue, std::vector<DlpIncident> incidents);

// The report form: keys sorted, "metadata" only when the incident has some.
json::Value dlp_incident_to_json(const DlpIncident& incident);

// A text field of an incident: every control character (U+0000 to U+001F, U+007F and
// U+0080 to U+009F) becomes one blank, Unicode white space is trimmed from both
// ends, and at most `max_chars` characters (scalar values) are kept, without a mark
// at the cut. Bytes that are not UTF-8 become U+FFFD first.
std::string sanitize_text_field(std::string_view text, std::size_t max_chars);

}  // namespace tarvexo::dlp
