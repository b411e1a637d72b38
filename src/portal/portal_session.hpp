#pragma once
// The portal session: the agent's main loop while an enrolment key is stored. It
// loads the host key, the stored policy and the collector state, starts the modules
// the policy configures, enrols with growing pauses between failed attempts, and then
// checks in on its poll interval, handing each part of every reply to its owner.
//
// After enrolment it alternates full rounds (the inventory detection job and a full
// report) and quick rounds (the baseline job and a quick report after every poll
// sleep). The next full round comes once more than 299 seconds of completed poll
// sleep have built up, or at once when a new policy or a task asks for it.
//
// It ends by itself when no valid enrolment key is stored or when the portal refuses
// the machine; the supervisor cancels it at any of its waits.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detection/canary.hpp"
#include "dlp/dlp_service.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/result.hpp"
#include "policy/agent_policy.hpp"
#include "portal/check_in_round.hpp"
#include "portal/detection_cycle.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::portal {

inline constexpr std::string_view kSessionLogTarget = "tarvexo_core::enroll";

// The wait before enrolment attempt n is the entry at min(n, 4): the last one repeats.
inline constexpr std::array<std::chrono::seconds, 5> kEnrolRetryDelays = {
    std::chrono::seconds(0), std::chrono::seconds(30), std::chrono::seconds(120),
    std::chrono::seconds(600), std::chrono::seconds(1800)};

// The poll sleep: a fast-poll value from the portal, clamped, overrides the policy's
// value, clamped, which overrides the default.
inline constexpr std::uint64_t kDefaultPollSecs = 30;
inline constexpr std::uint64_t kMinFastPollSecs = 2;
inline constexpr std::uint64_t kMaxFastPollSecs = 15;
inline constexpr std::uint64_t kMinPolicyPollSecs = 5;
inline constexpr std::uint64_t kMaxPolicyPollSecs = 60;
// A quick round is followed at once by a full round when more than this many seconds
// of poll sleep have been completed since the last full round.
inline constexpr std::uint64_t kFullRoundAfterPolledSecs = 299;
// Every this many full rounds (the first included) collects the inventory.
inline constexpr std::uint32_t kInventoryEveryFullRounds = 12;
// The enrolment marker holds this many leading characters of the enrolment key.
inline constexpr std::size_t kMarkerKeyChars = 8;

std::chrono::seconds enrol_retry_delay(std::uint64_t attempt);

std::uint64_t poll_interval_secs(std::optional<std::uint64_t> last_fast_poll_secs,
                                 std::optional<std::uint64_t> policy_fast_poll_secs);

// "{device id}:{first 8 characters of the enrolment key}".
std::string enrolment_marker(std::string_view device_id, std::string_view enroll_key);

// The detection jobs, blocking; the session runs them on the pool with copies.
struct DetectionJobServices {
  std::function<DetectionResult(siem::SiemCollector, policy::AgentPolicy, detection::CanaryGuard)>
      initial;
  std::function<DetectionResult(siem::SiemCollector, policy::AgentPolicy, detection::CanaryGuard,
                                SharedLocalResponseState, std::string portal_base_url,
                                bool collect_inventory, bool rootkit_scan, AgentMode)>
      inventory;
  std::function<DetectionResult(siem::SiemCollector, policy::AgentPolicy, detection::CanaryGuard,
                                SharedLocalResponseState, std::string portal_base_url, AgentMode)>
      baseline;
};

// Everything the session calls outside itself, time included. The defaults are the
// agent's own; tests shorten time and record what the session hands out.
struct SessionServices {
  RoundServices round;
  DetectionJobServices detection;
  std::function<detection::CanaryGuard()> init_canary_guard;
  std::function<void()> load_dlp_policy_file;
  // Starts the performance sampler (once per process).
  std::function<void()> init_perf_state;
  // The wait before an enrolment attempt.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> enrol_wait;
  // The poll sleep; true when the file-change notifier ended it early.
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds)> poll_sleep;
};

// The agent's own, acting on the session's DLP service.
SessionServices agent_session_services(std::shared_ptr<dlp::DlpService> dlp);

// The product's entry: the agent's own services. It owns the session's DLP service
// and, however the session ends (cancelled included), stops it and waits until
// everything the service runs has ended. An error that ends the session (an HTTPS
// client that cannot be built) is logged.
boost::asio::awaitable<void> run_portal_session(std::string device_id, std::string agent_version,
                                                AgentMode start_mode);

// Completes with success when no valid enrolment key is stored, when the portal
// refuses a check-in, and when cancelled; with an error beginning "http client" when
// the client cannot be built.
// (A name of its own, so that the product entry stays one function whose address the
// supervisor can take.)
boost::asio::awaitable<Result<void>> run_portal_session_with(std::string device_id,
                                                             std::string agent_version,
                                                             AgentMode start_mode,
                                                             SessionServices services);

}  // namespace tarvexo::portal
