#pragma once
// One check-in: the report goes to the portal as a signed POST, and the answer is
// sorted into accepted (with the portal's reply), refused or retry. Scheduling
// further attempts is the session's business.
//
// Lines about the exchange go to the agent log under the tag "enroll"; they never
// reach standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "netprobe/assigned_probe.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "dlp/dlp_policy.hpp"
#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "policy/signed_policy.hpp"
#include "trust/signed_request.hpp"
#include "trust/task_record.hpp"

namespace tarvexo::portal {

inline constexpr std::string_view kEnrollPath = "/api/v1/enroll";
inline constexpr std::chrono::seconds kCheckInTimeout{20};

// A reply is a policy, a few tasks and some settings; the body of an accepted answer
// is read up to this size and counts as unreadable beyond it.
inline constexpr std::uint64_t kMaxCheckInReplyBytes = 8 * 1024 * 1024;

// The wait of a rate-limited check-in (HTTP 429), from its Retry-After value.
inline constexpr std::chrono::seconds kDefaultRateLimitDelay{15};
inline constexpr std::chrono::seconds kMinRateLimitDelay{5};
inline constexpr std::chrono::seconds kMaxRateLimitDelay{60};

// The portal's answer to an accepted check-in; every section is optional.
struct EnrollReply {
  std::vector<trust::EnrollTask> tasks;
  std::optional<std::uint64_t> fast_poll_secs;
  std::vector<netprobe::AssignedNetworkProbe> network_probes;
  std::optional<policy::SignedAgentPolicy> agent_policy;
  std::optional<std::string> software_center_url;
  std::optional<delivery::peercache::DeliveryPolicyConfig> delivery_policy;
  std::optional<dlp::DlpPolicyConfig> dlp_policy;
  std::vector<std::string> metering_rules;

  static constexpr auto json_fields() {
    using R = EnrollReply;
    return std::tuple{json::optional("tasks", &R::tasks),
                      json::optional("fast_poll_secs", &R::fast_poll_secs),
                      json::optional("network_probes", &R::network_probes),
                      json::optional("agent_policy", &R::agent_policy),
                      json::optional("software_center_url", &R::software_center_url),
                      json::optional("delivery_policy", &R::delivery_policy),
                      json::optional("dlp_policy", &R::dlp_policy),
                      json::optional("metering_rules", &R::metering_rules)};
  }
};

// The body of an accepted answer: exactly one JSON object (white space around it
// allowed) whose known keys fit their sections; unknown keys are skipped.
Result<EnrollReply> read_enroll_reply(std::string_view body);

struct CheckInOutcome {
  enum class Kind { accepted, refused, retry };
  Kind kind = Kind::retry;
  // The portal's reply when accepted; the empty reply otherwise.
  EnrollReply reply;

  bool accepted() const { return kind == Kind::accepted; }
  bool refused() const { return kind == Kind::refused; }
  bool retry() const { return kind == Kind::retry; }
};

// What one answer means, before anything is done about it.
struct CheckInVerdict {
  CheckInOutcome outcome;
  // The answer had a 2xx status: the portal has been reached.
  bool reached_portal = false;
  // How long to wait before reporting the outcome (rate limiting).
  std::chrono::seconds wait{0};
  // The line for the agent log, tag "enroll".
  std::optional<std::string> log_line;
};

// The body of an answer as the client read it: the bytes, or why they could not be
// read (a time-out while streaming, a body over kMaxCheckInReplyBytes).
using AnswerBody = Result<std::string>;

// Sorts an HTTP answer: 2xx accepted with the reply (the empty reply when the body
// cannot be read or is not a reply), 409 refused for the device limit, 429 retry after
// the Retry-After delay, other 4xx except 408 and 425 refused, everything else retry.
CheckInVerdict judge_check_in_answer(int status, const HttpHeaders& headers,
                                     const AnswerBody& body);

// A check-in that got no HTTP answer: retry at once.
CheckInVerdict judge_transport_error(std::string_view error);

// The delay of a 429 answer from its first Retry-After header: a decimal count of
// seconds (an optional "+", digits only) clamped to 5..60; 15 seconds without the
// header or for anything else (a date, a negative or fractional value, an overflow,
// a byte outside visible ASCII other than a tab).
std::chrono::seconds rate_limit_delay(const HttpHeaders& headers);

// Writes the verdict's log line and raises the reachable flag (host/portal_contact.hpp)
// when the portal answered 2xx.
void record_check_in_verdict(const CheckInVerdict& verdict);

// One check-in: posts the report (a quick or full report, consumed) to `url` (the
// portal base followed by "/api/v1/enroll") as a signed request on the session's
// client, judges the answer, logs, raises the reachable flag and, for a 429, waits
// the announced delay on the runtime's timer before it completes (a caller cancelled
// by then is not kept waiting). A 2xx body is read up to kMaxCheckInReplyBytes; one
// that cannot be read in full leaves the reply empty.
boost::asio::awaitable<CheckInOutcome> portal_check_in(SharedHttpClient client, std::string url,
                                                       json::Value report,
                                                       std::string enroll_key,
                                                       std::string device_id,
                                                       std::shared_ptr<const HostKey> host_key);

}  // namespace tarvexo::portal
