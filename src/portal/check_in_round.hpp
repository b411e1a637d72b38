#pragma once
// One check-in round: what the portal session does between two waits. It takes the
// result of one detection job, hands the security events over between the persistent
// queue and the report, builds the report, checks in, deals with the outcome and hands
// every section of an accepted reply to the module that owns it.
//
// The same round serves the enrolment round, the full round and the quick round; they
// differ in the report they send, in whether a quick round may stay silent, and in
// what the hand-out does after an enrolment.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "netprobe/assigned_probe.hpp"
#include "detection/canary.hpp"
#include "detection/fim/realtime_watcher.hpp"
#include "foundation/agent_mode.hpp"
#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "inventory/perf/perf_state.hpp"
#include "portal/apply_policy.hpp"
#include "portal/check_in.hpp"
#include "portal/detection_cycle.hpp"
#include "trust/identity.hpp"
#include "portal/report_services.hpp"
#include "trust/task_record.hpp"
#include "detection/security_event.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::portal {

// A report carries at most this many events, of which at most the first number come
// from the queue; the rest of the queue waits for later rounds.
inline constexpr std::size_t kMaxEventsInReport = 100;
inline constexpr std::size_t kMaxQueuedEventsInReport = 50;
// A full round starts a probe pass only when the last one is at least this old.
inline constexpr std::chrono::seconds kProbePassInterval{300};
inline constexpr std::string_view kRegisteredMessage = "registered with the portal";

enum class RoundKind { enrolment, full, quick };

// The state of one run of the portal session. Only the local response state is
// shared, with the detection jobs; the rest is touched by the session between waits.
struct PortalSession {
  // Enrolment key, device id, agent version, machine uid, configuration directory and
  // host key: what every request and report carries.
  trust::AgentIdentity identity;
  AgentMode start_mode = kDefaultAgentMode;
  // "{device id}:{first 8 characters of the enrolment key}".
  std::string enrolment_marker;
  std::filesystem::path state_path;
  std::filesystem::path queue_path;
  // Replaced only by applying a signed policy.
  AppliedPolicy policy;
  // Without a trailing "/".
  std::string portal_base;
  std::string enroll_url;
  SharedHttpClient client;
  // How far the detection jobs have read: the last state saved after a check-in.
  siem::SiemCollector collector;
  SharedLocalResponseState local_responses;
  detection::CanaryGuard canary_guard;
  // Dropping it stops the watcher.
  std::optional<detection::fim::FimWatcherHandle> fim_watcher;
  // The portal's fast-poll value from the last accepted reply.
  std::optional<std::uint64_t> last_fast_poll_secs;
  std::optional<std::chrono::steady_clock::time_point> last_probe_pass;
  // Enrolment attempts made so far (saturating).
  std::uint64_t enrol_attempt = 0;

  // The steady cycle.
  // Full rounds attempted since the cycle began (wrapping).
  std::uint32_t full_rounds = 0;
  // The next round is a full round that starts at once and collects the inventory.
  bool refresh_requested = false;
  // Seconds of completed poll sleeps since the last full round.
  std::uint64_t polled_secs = 0;
  std::uint64_t poll_interval_secs = 0;
  // The last poll sleep was ended by the file-change notifier.
  bool woken_early = false;
};

// Whether the guard is on and at least one canary directory holds its decoys.
bool canary_active(const detection::CanaryGuard& guard);

// The round's mode: the more restrictive of the stored "agent_mode" and the session's
// start mode; an absent or unknown stored value leaves the start mode.
AgentMode round_mode(AgentMode start_mode, const std::optional<std::string>& stored_mode);

// The events a round reports and how many of them came from each side.
struct EventHandOver {
  // The kept queued events first, then copies of the first fresh ones.
  std::vector<detection::SecurityEvent> report_events;
  std::size_t queued_in_report = 0;
  std::size_t fresh_in_report = 0;
};

// Keeps the first kMaxQueuedEventsInReport queued events and fills the report up to
// kMaxEventsInReport with fresh ones.
EventHandOver hand_over_events(std::vector<detection::SecurityEvent> queued,
                               std::span<const detection::SecurityEvent> fresh);

// After a delivered report: the queued events it carried leave the queue, and the
// fresh events that did not fit join its end.
void settle_delivered_events(const std::filesystem::path& queue_path,
                             const EventHandOver& hand_over,
                             std::span<const detection::SecurityEvent> fresh);

// After a check-in to be retried: every fresh event joins the queue (the queued ones
// stay where they are), so nothing is lost.
void settle_retried_events(const std::filesystem::path& queue_path,
                           std::span<const detection::SecurityEvent> fresh);

// What the round calls outside itself. The defaults are the agent's own; tests put in
// recorders and fakes.
struct RoundServices {
  std::function<boost::asio::awaitable<CheckInOutcome>(
      SharedHttpClient client, std::string url, json::Value report, std::string enroll_key,
      std::string device_id, std::shared_ptr<const HostKey> host_key)>
      check_in;
  std::function<boost::asio::awaitable<bool>(
      std::vector<trust::EnrollTask> tasks, SharedHttpClient client, std::string portal_base_url,
      std::string enroll_key, std::string device_id, std::shared_ptr<const HostKey> host_key,
      AgentMode mode)>
      run_task_round;
  // Spawned detached; its outcome is never looked at.
  std::function<boost::asio::awaitable<void>(
      std::vector<netprobe::AssignedNetworkProbe> probes, SharedHttpClient client,
      std::string portal_base_url, std::string enroll_key, std::string device_id,
      std::shared_ptr<const HostKey> host_key)>
      network_probe_pass;
  // Blocking; run on the pool. Its result is discarded.
  std::function<ActionResult(std::string portal_base_url)> run_canary_isolation;
  // The modules a new policy and the reply's unsigned sections are handed to.
  PolicyModules policy_modules;
  ReportServices report_services;
  std::function<std::vector<inventory::perf::PerfEvent>()> take_perf_events;
  std::function<void(std::vector<inventory::perf::PerfEvent>)> requeue_perf_events;
  std::function<std::optional<inventory::perf::PerfSummary>()> read_perf_summary;
  // The monotonic clock of the probe-pass interval.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

// The agent's own, with the DLP service of the session.
RoundServices agent_round_services(std::shared_ptr<dlp::DlpService> dlp);

enum class RoundEnd {
  accepted,
  refused,
  retry,
  // A quick round with nothing to say did not contact the portal.
  skipped,
};

// One round with the result of its detection job and the mode it was computed for.
// The session's canary guard, collector state, queue file, fast-poll value, probe
// time, policy and `refresh_requested` come out updated as the outcome says.
boost::asio::awaitable<RoundEnd> run_check_in_round(PortalSession& session, RoundKind kind,
                                                    AgentMode mode, DetectionResult result,
                                                    const RoundServices& services);

// The hand-out of an accepted reply, in this order: the signed policy; the four
// unsigned sections, each only when the applied policy lacks it and does not demand
// signed extensions; the fast-poll value; after an enrolment the enrolment marker and
// the log line; the tasks; in enrolment and full rounds a probe pass.
boost::asio::awaitable<void> hand_out_reply(PortalSession& session, RoundKind kind, AgentMode mode,
                                            EnrollReply reply, const RoundServices& services);

}  // namespace tarvexo::portal
