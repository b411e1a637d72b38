#include "portal/check_in_round.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "host/agent_log.hpp"
#include "host/directories.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "foundation/unix_time.hpp"
#include "platform/system_root.hpp"
#include "siem/siem_queue.hpp"
#include "support/session_harness.hpp"
#include "support/signed_records.hpp"
#include "support/wait.hpp"

namespace tarvexo::portal {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::operator+;
using Calls = std::vector<std::string>;
using test::SessionHarness;

std::vector<std::string> summaries(const std::vector<detection::SecurityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.summary);
  return out;
}

// "q1".."q3" and the like: the expected summaries of a run of test events.
std::vector<std::string> names(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

test::TestHttpResponse answer(int status) {
  return test::FakePortal::json_reply(json::Value::object(), status);
}

// One round on a fresh runtime; the runtime lives on while `after` looks at what the
// round started in the background.
RoundEnd run_round(PortalSession& session, RoundKind kind, AgentMode mode, DetectionResult result,
                   const RoundServices& services, std::function<void()> after = {}) {
  Runtime runtime;
  auto end = runtime.run_until_complete(
      run_check_in_round(session, kind, mode, std::move(result), services), 30s);
  if (after) after();
  if (!end) throw std::runtime_error(end.error().message);
  return *end;
}

// Background work (a probe pass) records itself shortly after the round.
bool eventually_recorded(test::SessionRecord& record, std::string_view call, long times = 1) {
  return test::eventually([&] { return std::ranges::count(record.snapshot(), call) >= times; }, 5s, 10ms);
}

DetectionResult found(std::vector<detection::SecurityEvent> events,
                      std::vector<detection::SecurityEvent> canary_events = {}) {
  DetectionResult result;
  result.events = std::move(events);
  result.canary_events = std::move(canary_events);
  result.status = inventory::SystemStatus{};
  result.collector_state.journal_cursor = "after this round";
  return result;
}

TEST(EventHandOver, QueueAndFreshEventsShareTheReport) {
  const struct {
    const char* name;
    int queued;
    int fresh;
    int canary;
    int status;
    std::vector<std::string> sent;
    std::vector<std::string> kept;
    RoundEnd end;
  } cases[] = {
      {"70 queued, 80 fresh", 70, 80, 0, 200, names("q", 1, 50) + names("f", 1, 50),
       names("q", 51, 70) + names("f", 51, 80), RoundEnd::accepted},
      {"0 queued, 130 fresh", 0, 130, 0, 200, names("f", 1, 100), names("f", 101, 130),
       RoundEnd::accepted},
      {"120 queued, 30 fresh", 120, 30, 0, 200, names("q", 1, 50) + names("f", 1, 30),
       names("q", 51, 120), RoundEnd::accepted},
      {"10 queued, 95 fresh", 10, 95, 0, 200, names("q", 1, 10) + names("f", 1, 90),
       names("f", 91, 95), RoundEnd::accepted},
      {"canary events follow the others",
       0,
       3,
       2,
       200,
       names("f", 1, 3) + names("c", 1, 2),
       {},
       RoundEnd::accepted},
      {"retry keeps everything", 70, 80, 0, 503, names("q", 1, 50) + names("f", 1, 50),
       names("q", 1, 70) + names("f", 1, 80), RoundEnd::retry},
      {"retry of 10 fresh", 0, 10, 0, 503, names("f", 1, 10), names("f", 1, 10), RoundEnd::retry},
      {"refusal queues nothing", 5, 10, 0, 403, names("q", 1, 5) + names("f", 1, 10),
       names("q", 1, 5), RoundEnd::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    auto services = harness.services();
    PortalSession session = harness.make_session();
    siem::append_siem_queue(harness.queue_path(), test::test_events("q", c.queued));
    harness.portal.script(std::string(kEnrollPath), answer(c.status));

    const RoundEnd end = run_round(
        session, RoundKind::full, AgentMode::siem,
        found(test::test_events("f", c.fresh), test::test_events("c", c.canary)), services.round);
    EXPECT_EQ(end, c.end);
    const auto reports = harness.check_ins();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(test::event_summaries(reports[0]), c.sent);
    EXPECT_EQ(summaries(siem::load_siem_queue(harness.queue_path())), c.kept);
    EXPECT_EQ(fs::exists(harness.queue_path()), !c.kept.empty());

    // The collector state of an answered check-in is kept and saved; a refusal keeps
    // nothing.
    const bool answered = c.end != RoundEnd::refused;
    EXPECT_EQ(session.collector.journal_cursor.has_value(), answered);
    EXPECT_EQ(siem::load_siem_state(harness.state_path()).journal_cursor.has_value(), answered);
  }
}

// The supervisor cancels the session when the enrolment key changes, and the process
// runs on. A cancellation that arrives while the report is built or as the portal's
// answer comes in still lets the round settle its events and the collector state
// together, and give back what the report drained unless the portal took it.
TEST(EventHandOver, ACancellationDuringTheExchangeLosesNothing) {
  enum class CancelAt { report, answer };
  const struct {
    const char* name;
    CancelAt at;
    int status;
    std::size_t check_ins;
    std::vector<std::string> kept;
    std::size_t perf_events_back;
  } cases[] = {
      {"while the report is built", CancelAt::report, 200, 0,
       names("q", 1, 70) + names("f", 1, 80), 1},
      {"at an accepting answer", CancelAt::answer, 200, 1,
       names("q", 51, 70) + names("f", 51, 80), 0},
      {"at an answer to retry", CancelAt::answer, 503, 1, names("q", 1, 70) + names("f", 1, 80),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first so it ends last: the services below hold copies of a strand of
    // its context.
    Runtime runtime;
    ASSERT_TRUE(runtime.start());
    SessionHarness harness;
    auto services = harness.services();
    PortalSession session = harness.make_session();
    siem::append_siem_queue(harness.queue_path(), test::test_events("q", 70));
    harness.portal.script(std::string(kEnrollPath), answer(c.status));

    auto perf_events_back = std::make_shared<std::size_t>(0);
    services.round.take_perf_events = [] {
      inventory::perf::PerfEvent spike;
      spike.kind = "cpu_spike";
      spike.severity = "warn";
      return std::vector<inventory::perf::PerfEvent>{spike};
    };
    services.round.requeue_perf_events = [perf_events_back](auto events) {
      *perf_events_back += events.size();
    };

    // The round runs on a strand, as the supervisor's session does, so that a
    // cancellation from the pool arrives in order.
    auto strand = asio::make_strand(runtime.executor());
    auto stop = std::make_shared<asio::cancellation_signal>();
    if (c.at == CancelAt::report) {
      services.round.report_services.host_name =
          [host_name = services.round.report_services.host_name, strand, stop] {
            asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
            return host_name();
          };
    } else {
      services.round.check_in = [check_in = services.round.check_in, stop](
                                    SharedHttpClient client, std::string url, json::Value report,
                                    std::string enroll_key, std::string device_id,
                                    std::shared_ptr<const HostKey> host_key)
          -> asio::awaitable<CheckInOutcome> {
        CheckInOutcome outcome =
            co_await check_in(std::move(client), std::move(url), std::move(report),
                              std::move(enroll_key), std::move(device_id), std::move(host_key));
        stop->emit(asio::cancellation_type::terminal);
        co_return outcome;
      };
    }

    auto done = asio::co_spawn(strand,
                               run_check_in_round(session, RoundKind::full, AgentMode::siem,
                                                  found(test::test_events("f", 80)),
                                                  services.round),
                               asio::bind_cancellation_slot(stop->slot(), asio::use_future));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(done.get(), boost::system::system_error);

    EXPECT_EQ(harness.check_ins().size(), c.check_ins);
    EXPECT_EQ(summaries(siem::load_siem_queue(harness.queue_path())), c.kept);
    EXPECT_EQ(siem::load_siem_state(harness.state_path()).journal_cursor, "after this round");
    EXPECT_EQ(*perf_events_back, c.perf_events_back);
  }
}

TEST(EventHandOver, AReportThatCannotBeBuiltIsRetriedWithItsEventsQueued) {
  SessionHarness harness;
  auto services = harness.services();
  services.round.report_services.host_name = []() -> std::string {
    throw std::runtime_error("no host name");
  };
  PortalSession session = harness.make_session();
  EXPECT_EQ(run_round(session, RoundKind::full, AgentMode::siem, found(test::test_events("f", 2)),
                      services.round),
            RoundEnd::retry);
  EXPECT_TRUE(harness.check_ins().empty());
  EXPECT_EQ(summaries(siem::load_siem_queue(harness.queue_path())), names("f", 1, 2));
}

TEST(EventHandOver, CountsOfThePureStep) {
  const auto queued = test::test_events("q", 60);
  const auto fresh = test::test_events("f", 70);
  EventHandOver hand_over = hand_over_events(queued, fresh);
  EXPECT_EQ(hand_over.queued_in_report, 50u);
  EXPECT_EQ(hand_over.fresh_in_report, 50u);
  EXPECT_EQ(summaries(hand_over.report_events), names("q", 1, 50) + names("f", 1, 50));

  hand_over = hand_over_events({}, {});
  EXPECT_TRUE(hand_over.report_events.empty());
  EXPECT_EQ(hand_over.queued_in_report + hand_over.fresh_in_report, 0u);
}

TEST(RoundMode, TheMoreRestrictiveOfStoredAndStartMode) {
  const struct {
    AgentMode start;
    std::optional<std::string> stored;
    AgentMode expected;
  } cases[] = {
      {AgentMode::siem_active, "bogus", AgentMode::siem_active},
      {AgentMode::siem_active, std::nullopt, AgentMode::siem_active},
      {AgentMode::full, "siem", AgentMode::siem},
      {AgentMode::full, " SIEM-Active ", AgentMode::siem_active},
      {AgentMode::siem, "full", AgentMode::siem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_mode(c.start, c.stored), c.expected) << c.stored.value_or("(none)");
  }
}

// A reply with every section: a signed policy that carries its own software centre
// link, the four unsigned sections, a fast-poll value, two tasks and a probe.
EnrollReply full_reply(
    std::string policy_json = R"({"software_center_url":"https://apps.example/center"})") {
  EnrollReply reply;
  reply.agent_policy = test::signed_policy(test::kSessionDeviceId, "v7", std::move(policy_json),
                                           unix_time_now_secs() + 3600);
  reply.software_center_url = "https://reply.example/center";
  reply.delivery_policy = delivery::peercache::DeliveryPolicyConfig{};
  reply.dlp_policy = dlp::DlpPolicyConfig{};
  reply.metering_rules = {"zoom", "slack"};
  reply.fast_poll_secs = 5;
  reply.tasks = {
      test::signed_task(test::kSessionDeviceId, 1, "collect_inventory", "{}",
                        unix_time_now_secs() + 60),
      test::signed_task(test::kSessionDeviceId, 2, "sca_audit", "{}", unix_time_now_secs() + 60)};
  netprobe::AssignedNetworkProbe probe;
  probe.id = 1;
  probe.ip = "192.0.2.10";
  probe.protocol = "snmp_v2c";
  reply.network_probes = {probe};
  return reply;
}

TEST(ReplyHandOut, SectionsGoOutInOrder) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  harness.task_round_answer = [&](const auto&) {
    harness.record->add("fast_poll_at_tasks:" +
                        std::to_string(session.last_fast_poll_secs.value_or(0)));
    return false;
  };
  auto services = harness.services();
  harness.portal.script(std::string(kEnrollPath), test::FakePortal::reply(full_reply()));

  run_round(session, RoundKind::full, AgentMode::siem, found({}), services.round,
            [&] { EXPECT_TRUE(eventually_recorded(*harness.record, "probe_pass:1")); });

  const Calls expected = {
      // the signed policy, handed out by applying it
      "publish_software_center_url:https://apps.example/center", "setup_canary_dirs",
      "start_honeypot_listeners", "apply_platform_policies", "start_realtime_fim_watch",
      // the unsigned sections the policy lacks; its own link wins over the reply's
      "apply_peer_cache_policy", "apply_dlp_policy", "set_metering_rules:2",
      // the fast-poll value is in place before the tasks run
      "task_round:2", "fast_poll_at_tasks:5",
      // a probe pass last
      "probe_pass:1"};
  EXPECT_EQ(harness.record->snapshot(), expected);
  EXPECT_EQ(session.policy.policy.version, "v7");
  EXPECT_TRUE(session.refresh_requested);
  EXPECT_EQ(session.last_fast_poll_secs, 5u);
}

TEST(ReplyHandOut, AModuleThatFailsWhileAPolicyIsAppliedLosesNothing) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  session.policy.policy.version = "v1";
  auto services = harness.services();
  services.round.policy_services.setup_canary_dirs = [](auto&, const auto&, bool) {
    throw std::runtime_error("canary directories unavailable");
  };
  harness.portal.script(std::string(kEnrollPath), test::FakePortal::reply(full_reply()));

  DetectionResult result = found({});
  result.canary_guard.reported_alerts = {"kept"};
  EXPECT_EQ(run_round(session, RoundKind::full, AgentMode::siem, std::move(result), services.round),
            RoundEnd::accepted);
  EXPECT_EQ(session.policy.policy.version, "v1");
  EXPECT_EQ(session.canary_guard.reported_alerts, std::set<std::string>{"kept"});
  EXPECT_FALSE(session.refresh_requested);
  // The rest of the reply is still handed out.
  auto calls = harness.record->snapshot();
  EXPECT_NE(std::ranges::find(calls, "task_round:2"), calls.end());
}

TEST(ReplyHandOut, SignedExtensionsShutOutTheReplysSections) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  auto services = harness.services();
  harness.portal.script(
      std::string(kEnrollPath),
      test::FakePortal::reply(
          full_reply(R"({"require_signed_extensions":true,"dlp_policy":{"enabled":true}})")));

  run_round(session, RoundKind::full, AgentMode::siem, found({}), services.round);

  const Calls expected = {"apply_dlp_policy",         "setup_canary_dirs",
                          "start_honeypot_listeners", "apply_platform_policies",
                          "start_realtime_fim_watch", "task_round:2"};
  EXPECT_EQ(harness.record->snapshot(), expected);
}

TEST(ReplyHandOut, TheQuickRoundIgnoresProbesAndAReplyWithoutFastPollClearsIt) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  session.last_fast_poll_secs = 3;
  auto services = harness.services();
  EnrollReply reply;
  reply.network_probes = full_reply().network_probes;
  harness.portal.script(std::string(kEnrollPath), test::FakePortal::reply(reply));
  // A quick round with an event, so that it checks in.
  run_round(session, RoundKind::quick, AgentMode::full, found(test::test_events("f", 1)),
            services.round);
  EXPECT_FALSE(session.last_fast_poll_secs);
  EXPECT_TRUE(harness.record->snapshot().empty());
  EXPECT_FALSE(session.refresh_requested);
}

TEST(ReplyHandOut, AProbePassAtMostEveryFiveMinutesInFullRounds) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  auto services = harness.services();
  EnrollReply reply;
  reply.network_probes = full_reply().network_probes;
  harness.portal.set_default(std::string(kEnrollPath), test::FakePortal::reply(reply));

  auto round_at = [&](std::chrono::seconds offset) {
    {
      std::lock_guard lock(harness.clock->mutex);
      harness.clock->now = std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + offset;
    }
    const auto before = session.last_probe_pass;
    run_round(session, RoundKind::full, AgentMode::siem, found({}), services.round);
    return session.last_probe_pass != before;
  };
  EXPECT_TRUE(round_at(0s));
  EXPECT_FALSE(round_at(200s));
  EXPECT_TRUE(round_at(300s));
  EXPECT_FALSE(round_at(599s));
  EXPECT_TRUE(eventually_recorded(*harness.record, "probe_pass:1", 2));
}

TEST(EnrolmentRound, StoresTheMarkerLogsAndAlwaysRunsTheTaskRound) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  session.last_probe_pass = harness.clock->now;  // a pass a moment ago does not matter here
  auto services = harness.services();
  EnrollReply reply = full_reply(R"({"version":"v7"})");
  reply.tasks.clear();
  harness.portal.script(std::string(kEnrollPath), test::FakePortal::reply(reply));

  DetectionResult result = found({});
  result.inventory = inventory::MacInventory{};
  EXPECT_EQ(
      run_round(session, RoundKind::enrolment, AgentMode::siem, std::move(result), services.round,
                [&] { EXPECT_TRUE(eventually_recorded(*harness.record, "probe_pass:1")); }),
      RoundEnd::accepted);

  const auto reports = harness.check_ins();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(test::report_kind(reports[0]), "full-enrol");
  EXPECT_EQ(read_machine_setting(machine_setting::enrolled), session.enrolment_marker);
  const std::string log = test::read_text_file(user_config_dir() / kAgentLogFileName);
  EXPECT_NE(log.find("[enroll] registered with the portal"), std::string::npos);
  auto calls = harness.record->snapshot();
  EXPECT_NE(std::ranges::find(calls, "task_round:0"), calls.end());
  // The baseline belongs to the policy version of the first check-in; a policy
  // applied during enrolment does not ask for a refresh.
  EXPECT_EQ(siem::load_siem_state(harness.state_path()).fim_policy_version, "");
  EXPECT_FALSE(session.refresh_requested);
  EXPECT_EQ(session.policy.policy.version, "v7");
}

TEST(EnrolmentRound, TheBaselineTakesTheVersionOfThePolicyInForce) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  session.policy.policy.version = "v3";
  auto services = harness.services();
  DetectionResult result = found({});
  result.inventory = inventory::MacInventory{};
  run_round(session, RoundKind::enrolment, AgentMode::siem, std::move(result), services.round);
  EXPECT_EQ(siem::load_siem_state(harness.state_path()).fim_policy_version, "v3");

  // A full round leaves it to the detection jobs.
  result = found({});
  result.collector_state.fim_policy_version = "old";
  run_round(session, RoundKind::full, AgentMode::siem, std::move(result), services.round);
  EXPECT_EQ(siem::load_siem_state(harness.state_path()).fim_policy_version, "old");
}

TEST(CheckInRound, CanaryIsolationRunsOutsideSiemModeAndTheEventsGoOut) {
  for (AgentMode mode : {AgentMode::siem, AgentMode::siem_active, AgentMode::full}) {
    SessionHarness harness;
    PortalSession session = harness.make_session();
    auto services = harness.services();
    DetectionResult result = found({}, test::test_events("c", 1));
    result.isolate_request = true;
    run_round(session, RoundKind::full, mode, std::move(result), services.round);
    const bool isolated = harness.record->snapshot() == Calls{"canary_isolation"};
    EXPECT_EQ(isolated, mode != AgentMode::siem) << agent_mode_name(mode);
    EXPECT_EQ(test::event_summaries(harness.check_ins().at(0)), Calls{"c1"});
  }
}

// The real canary check trips, and the session's isolation goes through the detection
// services' set_network_isolation.
TEST(CheckInRound, ACanaryTripIsolatesOnceThroughTheDetectionServices) {
  const struct {
    const char* name;
    bool policy_switch;
    bool machine_setting;
    AgentMode mode;
    bool trip;
    bool isolates;
  } cases[] = {
      {"policy switch", true, false, AgentMode::full, true, true},
      {"machine setting", false, true, AgentMode::full, true, true},
      {"neither", false, false, AgentMode::full, true, false},
      {"siem mode", true, true, AgentMode::siem, true, false},
      {"no events", true, true, AgentMode::full, false, false},
  };
  for (const auto& c : cases) {
    SessionHarness harness;
    if (c.machine_setting) {
      ASSERT_TRUE(write_machine_settings({{std::string(machine_setting::canary_auto_isolate), "1"}}));
    }
    detection::CanaryGuard guard = detection::init_canary_guard();
    guard.auto_isolate = c.policy_switch;
    if (c.trip) fs::remove(platform::system_path("/etc/tarvexo/canary/zz_tarvexo_canary_backup.pdf"));
    detection::CanaryCheckResult check = detection::check_canary_decoys(guard);
    ASSERT_EQ(check.events.size(), c.trip ? 1u : 0u) << c.name;
    DetectionResult result = found({}, std::move(check.events));
    result.isolate_request = check.isolate;
    result.canary_guard = std::move(guard);

    std::vector<std::pair<std::string, bool>> isolations;
    DetectionServices detection_services;
    detection_services.set_network_isolation = [&](const std::string& base, bool on) {
      isolations.emplace_back(base, on);
      return ActionResult{true, ""};
    };
    auto services = harness.services();
    services.round.run_canary_isolation = [&](std::string base) {
      return run_canary_isolation(std::move(base), detection_services);
    };
    PortalSession session = harness.make_session();
    run_round(session, RoundKind::full, c.mode, std::move(result), services.round);
    using Isolations = std::vector<std::pair<std::string, bool>>;
    const Isolations expected =
        c.isolates ? Isolations{{session.portal_base, true}} : Isolations{};
    EXPECT_EQ(isolations, expected) << c.name;
  }
}

TEST(CheckInRound, TheCanaryGuardOfTheJobAlwaysReplacesTheSessions) {
  SessionHarness harness;
  PortalSession session = harness.make_session();
  auto services = harness.services();
  harness.portal.script(std::string(kEnrollPath), answer(403));
  DetectionResult result = found({});
  result.canary_guard.reported_alerts = {"decoy touched"};
  run_round(session, RoundKind::full, AgentMode::siem, std::move(result), services.round);
  EXPECT_EQ(session.canary_guard.reported_alerts, std::set<std::string>{"decoy touched"});
}

TEST(QuickRound, StaysSilentOnlyInFullModeWithNothingToSay) {
  const struct {
    const char* name;
    AgentMode mode;
    bool woken_early;
    std::optional<std::uint64_t> fast_poll;
    int queued;
    int fresh;
    bool sigma_lines_pending;
    bool checks_in;
  } cases[] = {
      {"full mode, nothing to say", AgentMode::full, false, std::nullopt, 0, 0, false, false},
      {"siem mode", AgentMode::siem, false, std::nullopt, 0, 0, false, true},
      {"siem-active mode", AgentMode::siem_active, false, std::nullopt, 0, 0, false, true},
      {"woken by a file change", AgentMode::full, true, std::nullopt, 0, 0, false, true},
      {"fast poll asked for", AgentMode::full, false, 5, 0, 0, false, true},
      {"queued events", AgentMode::full, false, std::nullopt, 1, 0, false, true},
      {"fresh events", AgentMode::full, false, std::nullopt, 0, 1, false, true},
      // The lines must stay with the state that holds them.
      {"log lines left for the Sigma rules", AgentMode::full, false, std::nullopt, 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    PortalSession session = harness.make_session(c.mode);
    session.woken_early = c.woken_early;
    session.last_fast_poll_secs = c.fast_poll;
    auto services = harness.services();
    siem::append_siem_queue(harness.queue_path(), test::test_events("q", c.queued));
    DetectionResult result = found(test::test_events("f", c.fresh));
    result.status.reset();
    if (c.sigma_lines_pending) result.collector_state.sigma_pending_lines = {"line"};
    const RoundEnd end =
        run_round(session, RoundKind::quick, c.mode, std::move(result), services.round);
    EXPECT_EQ(end, c.checks_in ? RoundEnd::accepted : RoundEnd::skipped);
    const auto reports = harness.check_ins();
    ASSERT_EQ(reports.size(), c.checks_in ? 1u : 0u);
    if (c.checks_in) {
      EXPECT_EQ(test::report_kind(reports[0]), "quick");
      EXPECT_EQ(reports[0].value("agent_mode", ""), agent_mode_name(c.mode));
      EXPECT_EQ(session.collector.sigma_pending_lines.size(), c.sigma_lines_pending ? 1u : 0u);
    } else {
      // The job's state is dropped: the next job reads again from the saved one.
      EXPECT_FALSE(session.collector.journal_cursor);
      EXPECT_FALSE(fs::exists(harness.state_path()));
    }
  }
}

}  // namespace
}  // namespace tarvexo::portal
