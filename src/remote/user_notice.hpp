#pragma once
// Notices to the user at the console, with an optional acknowledgement: first
// through the per-user card application, else through an AppleScript notification
// or alert. Every outside program goes through an absolute path under the system
// root and an argument vector; the notice's texts reach a script only through the
// environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::remote {

inline constexpr std::size_t kMaxNoticeBodyChars = 1500;
inline constexpr std::size_t kMaxNoticeTitleChars = 120;
inline constexpr std::size_t kMaxBrandNameChars = 60;
inline constexpr std::size_t kMaxActionLabelChars = 60;
inline constexpr std::size_t kMaxConsoleUserChars = 80;
inline constexpr std::size_t kMaxBrandLogoBase64Bytes = 36000;
inline constexpr std::size_t kMinBrandLogoBytes = 8;
inline constexpr std::size_t kMaxBrandLogoBytes = 24576;
inline constexpr std::size_t kMaxActionUrlBytes = 500;
inline constexpr std::uint32_t kMinAckTimeoutSecs = 30;
inline constexpr std::uint32_t kMaxAckTimeoutSecs = 3600;
inline constexpr std::uint32_t kDefaultAckTimeoutSecs = 600;
// Bytes of the card application's output that are looked at.
inline constexpr std::size_t kMaxCardOutputBytes = 4096;

enum class NoticeSeverity { info, warning, critical };

// A notice after every field was cleaned and bounded.
struct NoticeRequest {
  std::string title;
  std::string body;
  std::string brand_name;
  std::optional<std::string> brand_color;
  std::optional<std::string> brand_logo_png;
  NoticeSeverity severity = NoticeSeverity::info;
  std::optional<std::string> action_url;
  std::optional<std::string> action_label;
  bool require_ack = true;
  std::uint32_t ack_timeout_secs = kDefaultAckTimeoutSecs;
  std::optional<std::int64_t> expires_at;
};

// What the card application reads on its standard input; absent fields go as null.
struct NoticeCardPayload {
  std::string title;
  std::string body;
  std::string brand_name;
  std::optional<std::string> brand_color;
  std::optional<std::string> brand_logo_png;
  std::string severity;
  std::optional<std::string> action_url;
  std::optional<std::string> action_label;
  bool require_ack = true;
  std::uint32_t ack_timeout_secs = kDefaultAckTimeoutSecs;

  static constexpr auto json_fields() {
    return std::tuple{json::required("title", &NoticeCardPayload::title),
                      json::required("body", &NoticeCardPayload::body),
                      json::required("brand_name", &NoticeCardPayload::brand_name),
                      json::optional("brand_color", &NoticeCardPayload::brand_color),
                      json::optional("brand_logo_png", &NoticeCardPayload::brand_logo_png),
                      json::required("severity", &NoticeCardPayload::severity),
                      json::optional("action_url", &NoticeCardPayload::action_url),
                      json::optional("action_label", &NoticeCardPayload::action_label),
                      json::required("require_ack", &NoticeCardPayload::require_ack),
                      json::required("ack_timeout_secs", &NoticeCardPayload::ack_timeout_secs)};
  }
};

// The outcome of one notice, in the order it is reported; `ok` is not written.
struct NoticeResult {
  // "shown", "acknowledged", "timed_out", "failed", "no_session" or "expired".
  std::string state;
  std::uint32_t sessions = 0;
  std::uint32_t acked_sessions = 0;
  std::vector<std::string> users;
  std::string message;
  bool ok = false;

  static constexpr auto json_fields() {
    return std::tuple{json::required("state", &NoticeResult::state),
                      json::required("sessions", &NoticeResult::sessions),
                      json::required("acked_sessions", &NoticeResult::acked_sessions),
                      json::required("users", &NoticeResult::users),
                      json::required("message", &NoticeResult::message)};
  }
};

enum class CardOutcome { acknowledged, shown, timed_out, unknown };

// What a notice needs from the machine, replaceable by tests.
struct NoticeServices {
  // The raw output of `stat` on the console ("uid:name"); none when it could not be
  // started.
  std::function<std::optional<std::string>()> console_user;
  std::function<std::uint32_t()> effective_uid;
  // Unix seconds now.
  std::function<std::int64_t()> unix_now;
  // The card application candidates in the order they are tried.
  std::function<std::vector<std::filesystem::path>()> card_candidates;
  // Where the ownership check of a candidate's folders stops (the system root).
  std::function<std::filesystem::path()> trusted_root;
  std::chrono::milliseconds unacked_wait{1200};
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds ack_grace{5000};
  // The monotonic clock of the acknowledgement deadline and the pause between looks.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The machine's own: `stat` on the console, the process's effective uid, the system
// clock, the three candidates and the real waits.
NoticeServices default_notice_services();

// Shows the notice the payload asks for (none or a non-object counts as an empty
// request) and answers with the outcome as compact JSON in the message. Blocking: it
// may wait for the user's acknowledgement.
ActionResult show_user_notice(const std::optional<json::Value>& payload);
// The same on the given machine seams.
ActionResult show_user_notice_in(const std::optional<json::Value>& payload,
                                          const NoticeServices& services);

// CR LF and CR become LF; characters are taken until `max_chars` are held; LF stays
// (or becomes a blank), TAB becomes a blank, other control characters go; the result
// is trimmed.
std::string sanitize_notice_text(std::string_view text, std::size_t max_chars, bool keep_newlines);

// The cleaned request, or none when the payload is not an object or its body is empty
// after cleaning. Never fails on another field: a bad value takes its default.
std::optional<NoticeRequest> read_notice_request(const std::optional<json::Value>& payload);

NoticeCardPayload build_notice_card_payload(const NoticeRequest& request);

// The first output line that is a JSON object with a string `state` decides.
CardOutcome parse_notice_card_output(std::string_view bytes);

// The body, and after two newlines "Bilgi: " and the action URL when there is one.
std::string notice_script_body(const NoticeRequest& request);

ActionResult notice_result_json(const NoticeResult& result);

}  // namespace tarvexo::remote
