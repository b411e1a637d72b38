#pragma once
// The portal session in-process against the fake portal, with time in the test's hand:
// a temporary system root and directories, the machine settings the session reads,
// scripted detection jobs, a clock whose sleeps return at once and advance it, and
// recorders in place of the modules, the task round, the probe pass and the canary
// isolation.
//
//   test::SessionHarness harness;
//   harness.store_enroll_key();
//   harness.portal.script("/api/v1/enroll", test::FakePortal::reply(reply));
//   harness.refuse_after_script();          // the session ends at the next check-in
//   ASSERT_TRUE(harness.run(AgentMode::siem));
//   auto reports = harness.check_ins();

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dlp/dlp_service.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/result.hpp"
#include "portal/check_in_round.hpp"
#include "portal/detection_cycle.hpp"
#include "portal/portal_session.hpp"
#include "support/fake_portal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::test {

inline constexpr std::string_view kSessionDeviceId = "123456789";
inline constexpr std::string_view kSessionEnrollKey = "ABCDEFGHJKLMNPQRSTUV";

// Two lists of names one after the other, for the lists a session's rounds are expected to send.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Time as the session sees it: every wait returns at once (after letting other work
// run) and moves the monotonic clock on by its length.
struct FakeSessionClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::chrono::seconds> enrol_waits;
  std::vector<std::chrono::seconds> poll_sleeps;
  // Poll sleeps to end early (by a file change), by their number counted from 0.
  std::vector<std::size_t> wake_early_at;
};

// One call of a detection job.
struct DetectionCall {
  portal::RoundKind kind = portal::RoundKind::quick;
  bool collect_inventory = false;
  bool rootkit_scan = false;
  std::optional<AgentMode> mode;
  siem::SiemCollector collector;
};

// Everything the recorders saw, in order: "publish_software_center_url:<url>",
// "apply_peer_cache_policy", "apply_dlp_policy", "set_metering_rules:<n>",
// "setup_canary_dirs", "start_honeypot_listeners", "apply_platform_policies",
// "start_realtime_fim_watch", "task_round:<n tasks>", "probe_pass:<n probes>",
// "canary_isolation", "load_dlp_policy_file", "init_perf_state".
struct SessionRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<DetectionCall> detections;
  void add(std::string call);
  std::vector<std::string> snapshot();
};

class SessionHarness {
 public:
  SessionHarness();
  ~SessionHarness();

  TempSystemRoot root;
  TempDir dirs;
  ScopedEnv env;
  FakePortal portal{FakePortal::Transport::http};
  std::shared_ptr<FakeSessionClock> clock = std::make_shared<FakeSessionClock>();
  std::shared_ptr<SessionRecord> record = std::make_shared<SessionRecord>();
  // The session's DLP service: its policy hand-outs are recorded, so it never starts
  // anything, and its context is never run.
  boost::asio::io_context dlp_context;
  std::shared_ptr<dlp::DlpService> dlp;

  // Produces the result of every detection job; the default finds nothing, returns the
  // collector state it was given and, in enrolment rounds and inventory passes, an
  // empty inventory.
  std::function<portal::DetectionResult(const DetectionCall&, const detection::CanaryGuard&)>
      detect;
  // What the recorded task round answers (true: a task asks for a full report).
  std::function<bool(const std::vector<trust::EnrollTask>&)> task_round_answer;

  std::filesystem::path config_dir() const;
  std::filesystem::path queue_path() const;
  std::filesystem::path state_path() const;

  void store_enroll_key();
  void store_setting(std::string key, std::string value);
  // The machine is already enrolled for this key: the session skips enrolment.
  void mark_enrolled();
  // Once the scripted replies are used up, the portal refuses (403): the session ends.
  void refuse_after_script();

  // The services the session runs with; `run` uses them.
  portal::SessionServices services();
  // Runs the session on a fresh runtime until it ends, at most `limit`.
  Result<void> run(AgentMode start_mode,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

  // The check-ins the portal received, in order, as JSON bodies.
  std::vector<json::Value> check_ins() const;

  // A session record filled as the start-up fills it, for tests of single rounds.
  portal::PortalSession make_session(AgentMode start_mode = AgentMode::siem);
};

// What a detection job hands back when it finds nothing: the collector state it was
// given, the guard, and a status snapshot and inventory where the round reports them.
portal::DetectionResult nothing_found(const DetectionCall& call,
                                      const detection::CanaryGuard& guard);

// A report's kind: "full-enrol" (no heartbeat), "full", "quick".
std::string report_kind(const json::Value& report);

// The summaries of a report's security events, in order.
std::vector<std::string> event_summaries(const json::Value& report);

detection::SecurityEvent test_event(std::string summary);
std::vector<detection::SecurityEvent> test_events(std::string_view prefix, int count);

}  // namespace tarvexo::test
