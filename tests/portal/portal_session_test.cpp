#include "portal/portal_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "detection/fim/change_notifier.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "siem/siem_queue.hpp"
#include "host/portal_contact.hpp"
#include "support/session_harness.hpp"
#include "support/signed_records.hpp"
#include "support/wait.hpp"

namespace tarvexo::portal {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::operator+;
using Kinds = std::vector<std::string>;
using Seconds = std::vector<std::chrono::seconds>;
using test::SessionHarness;

Kinds kinds_of(const std::vector<json::Value>& reports) {
  Kinds out;
  for (const auto& report : reports) out.push_back(test::report_kind(report));
  return out;
}

Kinds repeat(const std::string& kind, int times) {
  return Kinds(static_cast<std::size_t>(times), kind);
}

// Whether each full round's detection job collected the inventory, in order.
std::vector<bool> inventory_passes(const test::SessionRecord& record) {
  std::vector<bool> out;
  for (const auto& call : record.detections) {
    if (call.kind == RoundKind::full) out.push_back(call.collect_inventory);
  }
  return out;
}

test::TestHttpResponse accepted(EnrollReply reply = {}) { return test::FakePortal::reply(reply); }

test::TestHttpResponse status(int code) {
  return test::FakePortal::json_reply(json::Value::object(), code);
}

void script(SessionHarness& harness, const test::TestHttpResponse& reply, int times = 1) {
  for (int i = 0; i < times; ++i) harness.portal.script(std::string(kEnrollPath), reply);
}

TEST(SessionTimings, EnrolmentRetryDelays) {
  const Seconds expected = {0s, 30s, 120s, 600s, 1800s, 1800s, 1800s};
  Seconds delays;
  for (std::uint64_t attempt = 0; attempt < expected.size(); ++attempt) {
    delays.push_back(enrol_retry_delay(attempt));
  }
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(enrol_retry_delay(std::numeric_limits<std::uint64_t>::max()), 1800s);
}

TEST(SessionTimings, PollInterval) {
  const struct {
    std::optional<std::uint64_t> fast_poll;
    std::optional<std::uint64_t> policy;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, std::nullopt, 30},
      {0, std::nullopt, 2},
      {1, 40, 2},
      {100, std::nullopt, 15},
      {7, 40, 7},
      {std::nullopt, 0, 5},
      {std::nullopt, 600, 60},
      {std::nullopt, 45, 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_interval_secs(c.fast_poll, c.policy), c.expected)
        << c.fast_poll.value_or(999) << " " << c.policy.value_or(999);
  }
}

TEST(SessionStart, PortalBaseAndMarker) {
  const std::string fallback = default_portal_base_url();
  EXPECT_TRUE(fallback.starts_with("https://"));
  const struct {
    std::optional<std::string> environment;
    std::optional<std::string> stored;
    std::string expected;
  } cases[] = {
      {"https://env.example/ ", "https://stored.example", "https://env.example"},
      {std::nullopt, " https://stored.example//", "https://stored.example"},
      {"", "https://stored.example", "https://stored.example"},
      {"https://env.example/\xff", "https://stored.example", "https://stored.example"},
      {"http://portal.example", "https://stored.example", fallback},
      {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
      {std::nullopt, "ftp://stored.example", fallback},
      {std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_portal_base(c.environment, c.stored), c.expected)
        << c.environment.value_or("(unset)") << " / " << c.stored.value_or("(unset)");
  }
  EXPECT_EQ(enrolment_marker("123456789", "ABCDEFGHJKLMNPQRSTUV"), "123456789:ABCDEFGH");
}

TEST(PortalSession, WithoutAValidKeyItEndsAtOnceAndTouchesNothing) {
  for (std::optional<std::string> key :
       {std::optional<std::string>{}, std::optional<std::string>{"abc"}}) {
    SessionHarness harness;
    if (key) harness.store_setting(std::string(machine_setting::enroll_key), *key);
    ASSERT_TRUE(harness.run(AgentMode::siem));
    EXPECT_TRUE(harness.portal.requests().empty());
    EXPECT_FALSE(fs::exists(harness.config_dir()));
    EXPECT_TRUE(harness.record->snapshot().empty());
  }
}

TEST(PortalSession, StartUpReappliesTheStoredPolicyEvenAfterItsEnvelopeExpired) {
  const struct {
    const char* name;
    std::string policy_json;
    std::vector<std::string> expected;
  } cases[] = {
      {"sections handed out, saved DLP policy loaded",
       R"({"software_center_url":"https://apps.example/c","metering_rules":["zoom"]})",
       {"publish_software_center_url:https://apps.example/c", "set_metering_rules:1",
        "load_dlp_policy_file", "init_perf_state", "setup_canary_dirs", "start_honeypot_listeners",
        "apply_platform_policies", "start_realtime_fim_watch"}},
      {"signed extensions demanded: no saved DLP policy",
       R"({"require_signed_extensions":true})",
       {"init_perf_state", "setup_canary_dirs", "start_honeypot_listeners", "apply_platform_policies",
        "start_realtime_fim_watch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    harness.store_enroll_key();
    harness.mark_enrolled();
    harness.refuse_after_script();
    const auto envelope =
        test::signed_policy(test::kSessionDeviceId, "v12", c.policy_json, 1'000'000);
    test::write_text_file(harness.config_dir() / policy::kSignedPolicyFileName,
                          policy::signed_policy_file_text(envelope));
    ASSERT_TRUE(harness.run(AgentMode::siem));
    EXPECT_EQ(harness.record->snapshot(), c.expected);
    ASSERT_EQ(harness.check_ins().size(), 1u);
    EXPECT_EQ(harness.check_ins()[0].value("policy_version", ""), "v12");
  }
}

TEST(PortalSession, ARefusedEnrolmentEndsTheSession) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.refuse_after_script();
  harness.detect = [](const test::DetectionCall& call, const detection::CanaryGuard& guard) {
    DetectionResult result = test::nothing_found(call, guard);
    result.events = test::test_events("f", 3);
    result.collector_state.journal_cursor = "read";
    return result;
  };
  ASSERT_TRUE(harness.run(AgentMode::siem));
  EXPECT_EQ(kinds_of(harness.check_ins()), Kinds{"full-enrol"});
  EXPECT_FALSE(fs::exists(harness.queue_path()));
  EXPECT_FALSE(fs::exists(harness.state_path()));
  EXPECT_FALSE(read_machine_setting(machine_setting::enrolled));
}

TEST(PortalSession, ARetriedEnrolmentWaitsLongerEachTimeAndCollectsAfresh) {
  SessionHarness harness;
  harness.store_enroll_key();
  script(harness, status(503), 5);
  script(harness, accepted());
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::siem));

  EXPECT_EQ(harness.clock->enrol_waits, (Seconds{30s, 120s, 600s, 1800s, 1800s}));
  EXPECT_EQ(kinds_of(harness.check_ins()), repeat("full-enrol", 6) + Kinds{"full"});
  std::size_t initial = 0;
  for (const auto& call : harness.record->detections) initial += call.kind == RoundKind::enrolment;
  EXPECT_EQ(initial, 6u);
  EXPECT_EQ(read_machine_setting(machine_setting::enrolled),
            enrolment_marker(test::kSessionDeviceId, test::kSessionEnrollKey));
}

TEST(PortalSession, QuickReportsOnThePollIntervalAndAFullReportAfterFiveMinutes) {
  SessionHarness harness;
  harness.store_enroll_key();
  // Enrolment, a full round, ten quick rounds, the next full round and one quick round
  // more, which the portal refuses.
  script(harness, accepted(), 1 + 1 + 10 + 1 + 1);
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::siem));

  const Kinds expected =
      Kinds{"full-enrol", "full"} + repeat("quick", 10) + Kinds{"full"} + repeat("quick", 2);
  EXPECT_EQ(kinds_of(harness.check_ins()), expected);
  EXPECT_EQ(harness.clock->poll_sleeps, Seconds(12, 30s));
  // The first full round collects the inventory, the second does not.
  EXPECT_EQ(inventory_passes(*harness.record), (std::vector<bool>{true, false}));
  for (const auto& report : harness.check_ins()) {
    EXPECT_TRUE(report.value("heartbeat", true) || test::report_kind(report) == "full-enrol");
    EXPECT_EQ(report.value("agent_mode", ""), "siem");
  }
}

TEST(PortalSession, AnEnrolledMachineStartsWithAFullRoundWithInventory) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::siem));
  EXPECT_EQ(kinds_of(harness.check_ins()), Kinds{"full"});
  ASSERT_EQ(harness.record->detections.size(), 1u);
  EXPECT_TRUE(harness.record->detections[0].collect_inventory);
  EXPECT_TRUE(harness.record->detections[0].rootkit_scan);
}

TEST(PortalSession, InFullModeAQuietMachineIsHeardOnlyInFullRounds) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  script(harness, accepted());
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::full));
  EXPECT_EQ(kinds_of(harness.check_ins()), (Kinds{"full", "full"}));
  EXPECT_EQ(harness.clock->poll_sleeps.size(), 10u);
}

TEST(PortalSession, AFileChangeBringsAQuickRoundButNotTheFullRoundCloser) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  harness.clock->wake_early_at = {2};
  script(harness, accepted(), 3);
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::full));
  // The woken quick round checks in even in full mode with nothing to say; the next
  // full round still waits for 300 seconds of completed sleep.
  EXPECT_EQ(kinds_of(harness.check_ins()), (Kinds{"full", "quick", "full", "full"}));
  EXPECT_EQ(harness.clock->poll_sleeps.size(), 21u);
}

TEST(PortalSession, FastPollFromTheReplyOverridesThePolicyUntilARepliesWithoutIt) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  EnrollReply fast;
  fast.fast_poll_secs = 1;
  script(harness, accepted(fast), 3);  // the full round and two quick rounds
  script(harness, accepted());         // a quick round without it
  script(harness, status(403));
  ASSERT_TRUE(harness.run(AgentMode::full));
  // Back at 30 seconds, quick rounds stay silent in full mode until the full round,
  // which the portal refuses.
  Seconds expected = {2s, 2s, 2s};
  expected.insert(expected.end(), 10, 30s);
  EXPECT_EQ(harness.clock->poll_sleeps, expected);
}

TEST(PortalSession, ATaskThatAsksForAFullReportBringsItWithoutASleep) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  harness.task_round_answer = [](const std::vector<trust::EnrollTask>& tasks) { return !tasks.empty(); };
  EnrollReply with_task;
  with_task.tasks = {trust::EnrollTask{}};
  script(harness, accepted());           // full round
  script(harness, accepted(with_task));  // quick round with a task
  script(harness, accepted());           // full round at once, with inventory
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::siem));
  EXPECT_EQ(kinds_of(harness.check_ins()), (Kinds{"full", "quick", "full", "quick"}));
  EXPECT_EQ(harness.clock->poll_sleeps.size(), 2u);
  ASSERT_EQ(harness.record->detections.size(), 4u);
  EXPECT_TRUE(harness.record->detections[2].collect_inventory);
}

TEST(PortalSession, TheInventoryComesWithEveryTwelfthFullRound) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  script(harness, accepted(), 13);
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::full));
  std::vector<bool> expected(14, false);
  expected[0] = expected[12] = true;
  EXPECT_EQ(inventory_passes(*harness.record), expected);
}

TEST(PortalSession, RetriedFullRoundsKeepTheRhythmAndQueueTheirEvents) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  int round = 0;
  harness.detect = [&round](const test::DetectionCall& call, const detection::CanaryGuard& guard) {
    DetectionResult result = test::nothing_found(call, guard);
    if (call.kind == RoundKind::full) {
      result.events = {test::test_event("round" + std::to_string(round))};
    }
    ++round;
    return result;
  };
  script(harness, status(503));  // the full round is retried
  // Full mode: quick rounds with queued events check in (and are retried too) until
  // the portal refuses.
  for (int i = 0; i < 3; ++i) script(harness, status(503));
  script(harness, status(403));
  ASSERT_TRUE(harness.run(AgentMode::full));
  EXPECT_EQ(kinds_of(harness.check_ins()), (Kinds{"full", "quick", "quick", "quick", "quick"}));
  // Every report carried the event of the retried full round from the queue.
  for (const auto& report : harness.check_ins()) {
    EXPECT_EQ(test::event_summaries(report), Kinds{"round0"});
  }
  EXPECT_EQ(siem::load_siem_queue(harness.queue_path()).size(), 1u);
}

TEST(PortalSession, TheCollectorStateOfEachAnsweredRoundFeedsTheNextJob) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  int round = 0;
  harness.detect = [&round](const test::DetectionCall& call, const detection::CanaryGuard& guard) {
    DetectionResult result = test::nothing_found(call, guard);
    result.collector_state.journal_cursor = "after " + std::to_string(round++);
    return result;
  };
  script(harness, accepted(), 2);  // full round, then a woken quick round
  harness.clock->wake_early_at = {1};
  harness.refuse_after_script();
  ASSERT_TRUE(harness.run(AgentMode::full));
  std::vector<std::string> seen;
  for (const auto& call : harness.record->detections) {
    if (seen.size() < 4) seen.push_back(call.collector.journal_cursor.value_or("-"));
  }
  // Job 1 (a skipped quick round) saw the full round's state; its own was dropped, so
  // job 2 saw the same; job 2's round checked in and job 3 saw its state.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "after 0", "after 0", "after 2"}));
  EXPECT_EQ(siem::load_siem_state(harness.state_path()).journal_cursor, "after 2");
}

// The session with the agent's own sleeps, spawned so that the test can cancel it.
struct LiveSession {
  SessionHarness& harness;
  Runtime runtime;
  asio::cancellation_signal stop;
  std::future<Result<void>> done;

  explicit LiveSession(SessionHarness& h, AgentMode mode) : harness(h) {
    auto services = harness.services();
    const auto real = agent_session_services(harness.dlp);
    services.poll_sleep = real.poll_sleep;
    services.enrol_wait = real.enrol_wait;
    EXPECT_TRUE(runtime.start());
    done = asio::co_spawn(runtime.executor(),
                          run_portal_session_with(std::string(test::kSessionDeviceId), "0.5.33",
                                                  mode, std::move(services)),
                          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }
  bool wait_for_check_ins(std::size_t count) {
    return test::eventually([&] { return harness.check_ins().size() >= count; }, 10s, 10ms);
  }
  void cancel() {
    asio::post(runtime.executor(), [this] { stop.emit(asio::cancellation_type::terminal); });
  }
};

TEST(PortalSession, CancellationStopsItAtItsWait) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  LiveSession live(harness, AgentMode::siem);
  ASSERT_TRUE(live.wait_for_check_ins(1));
  // The session now sleeps 30 seconds; a cancel ends it well before.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  live.cancel();
  ASSERT_EQ(live.done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(live.done.get());
  EXPECT_EQ(harness.check_ins().size(), 1u);
}

TEST(PortalSession, AFileChangeEndsTheAgentsPollSleep) {
  SessionHarness harness;
  harness.store_enroll_key();
  harness.mark_enrolled();
  LiveSession live(harness, AgentMode::full);
  ASSERT_TRUE(live.wait_for_check_ins(1));
  // Wake the sleep until the quick round checks in (a signal before the sleep has
  // begun is not kept).
  bool woken = false;
  for (int i = 0; i < 200 && !woken; ++i) {
    detection::fim::fim_change_notifier().notify();
    woken = harness.check_ins().size() >= 2;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(live.wait_for_check_ins(2));
  EXPECT_EQ(test::report_kind(harness.check_ins().at(1)), "quick");
  live.cancel();
  ASSERT_EQ(live.done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tarvexo::portal
