#include "remote/user_notice.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tarvexo::remote {

namespace {

// The outcome of one notice, in the order it is reported.
struct NoticeResult {
  std::string state;
  std::uint64_t sessions = 0;
  std::uint64_t acked_sessions = 0;
  std::vector<std::string> users;
  std::string message;

  static constexpr auto json_fields() {
    return std::tuple{json::required("state", &NoticeResult::state),
                      json::required("sessions", &NoticeResult::sessions),
                      json::required("acked_sessions", &NoticeResult::acked_sessions),
                      json::required("users", &NoticeResult::users),
                      json::required("message", &NoticeResult::message)};
  }
};

// No notice is put on screen by this build yet: the card application and the script
// fallback are still to come, so every notice fails the way an unshown one does.
constexpr std::string_view kNoticeNotSent = "macOS masaüstü bildirimi gönderilemedi.";

}  // namespace

actions::ActionResult show_user_notice(const std::optional<json::Value>& payload) {
  (void)payload;
  NoticeResult result;
  result.state = "failed";
  result.message = std::string(kNoticeNotSent);
  return actions::ActionResult{false, json::write_compact(result)};
}

}  // namespace tarvexo::remote
