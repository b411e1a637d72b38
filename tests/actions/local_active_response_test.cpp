#include "actions/local_active_response.hpp"

#include <gtest/gtest.h>

#include "actions/network_isolation.hpp"
#include "foundation/machine_settings.hpp"
#include "foundation/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {

struct ExecutorCall {
  std::string name;
  std::optional<json::Value> payload;
};

// Records every action and answers each with the same result.
struct RecordingActors {
  std::vector<ExecutorCall> executor_calls;
  std::vector<std::pair<std::string, bool>> isolation_calls;
  ActionResult answer{true, "tamam"};

  LocalResponseActors actors() {
    return LocalResponseActors{
        .run_response_action =
            [this](const std::string& name, const std::optional<json::Value>& payload) {
              executor_calls.push_back({name, payload});
              return answer;
            },
        .set_network_isolation =
            [this](const std::string& portal, bool on) {
              isolation_calls.emplace_back(portal, on);
              return answer;
            }};
  }
};

siem::ActiveResponseDecision decision(std::string action, std::string target,
                                      std::optional<std::uint64_t> ttl = std::nullopt) {
  return {"r1", "ssh_bruteforce", std::move(action), std::move(target), ttl};
}

constexpr std::string_view kPortal = "https://portal.example.test";

TEST(LocalActiveResponses, EachActionGetsItsPayload) {
  RecordingActors recording;
  std::vector<siem::ActiveResponseDecision> decisions{
      decision("block_ip", "203.0.113.9", 3600), decision("block_ip", "10.0.0.5"),
      decision("quarantine_file", "/tmp/x.bin"), decision("kill_process", "+4242"),
      decision("disable_local_user", "mallory"), decision("isolate_network", "host")};
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal), decisions,
                                           recording.actors());
  ASSERT_EQ(events.size(), decisions.size());
  ASSERT_EQ(recording.executor_calls.size(), 5u);
  const std::pair<std::string_view, json::Value> expected[] = {
      {"block_ip", json::Value{{"ip", "203.0.113.9"}, {"ttl_secs", 3600}}},
      {"block_ip", json::Value{{"ip", "10.0.0.5"}}},
      {"quarantine_file", json::Value{{"path", "/tmp/x.bin"}}},
      {"kill_process", json::Value{{"pid", 4242}}},
      {"disable_local_user", json::Value{{"username", "mallory"}}},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(recording.executor_calls[i].name, expected[i].first);
    EXPECT_EQ(recording.executor_calls[i].payload, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(recording.isolation_calls,
            (std::vector<std::pair<std::string, bool>>{{std::string(kPortal), true}}));
}

TEST(LocalActiveResponses, OutcomeEvent) {
  RecordingActors recording;
  recording.answer = {false, "  pfctl yok  "};
  auto events = run_local_active_responses(AgentMode::siem_active, std::string(kPortal),
                                           {decision("block_ip", "203.0.113.9")},
                                           recording.actors());
  ASSERT_EQ(events.size(), 1u);
  siem::SecurityEvent expected;
  expected.rule_code = "local_active_response";
  expected.summary = "Yerel Active Response [r1] (ssh_bruteforce -> 203.0.113.9, ok=false):   pfctl yok";
  expected.channel = "ActiveResponse";
  expected.command_line = "block_ip:203.0.113.9";
  expected.count = 1;
  EXPECT_EQ(events[0], expected);
}

TEST(LocalActiveResponses, RefusedWithoutRunningAnything) {
  struct Case {
    siem::ActiveResponseDecision decision;
    std::string_view summary_end;
  };
  const Case cases[] = {
      {decision("kill_process", "-5"), "ok=false): Geçersiz PID"},
      {decision("kill_process", ""), "ok=false): Geçersiz PID"},
      {decision("kill_process", "4294967296"), "ok=false): Geçersiz PID"},
      {decision("kill_process", "12a"), "ok=false): Geçersiz PID"},
      {decision("run_script", "x"), "ok=false): Desteklenmeyen yerel AR eylemi: run_script"},
  };
  for (const Case& c : cases) {
    RecordingActors recording;
    auto events =
        run_local_active_responses(AgentMode::full, std::string(kPortal), {c.decision}, recording.actors());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].summary.ends_with(c.summary_end)) << events[0].summary;
    EXPECT_TRUE(recording.executor_calls.empty());
    EXPECT_TRUE(recording.isolation_calls.empty());
  }
}

TEST(LocalActiveResponses, SiemModeAndEmptyListDoNothing) {
  RecordingActors recording;
  EXPECT_TRUE(run_local_active_responses(AgentMode::siem, std::string(kPortal),
                                         {decision("block_ip", "203.0.113.9")}, recording.actors())
                  .empty());
  EXPECT_TRUE(
      run_local_active_responses(AgentMode::full, std::string(kPortal), {}, recording.actors()).empty());
  EXPECT_TRUE(recording.executor_calls.empty());
}

TEST(LocalActiveResponses, OnlyTheFirstTenDecisionsAreHandled) {
  RecordingActors recording;
  std::vector<siem::ActiveResponseDecision> decisions;
  for (int i = 0; i < 12; ++i) decisions.push_back(decision("block_ip", "10.0.0." + std::to_string(i + 1)));
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal), decisions,
                                           recording.actors());
  EXPECT_EQ(events.size(), 10u);
  EXPECT_EQ(recording.executor_calls.size(), 10u);
  EXPECT_EQ(events.back().command_line, "block_ip:10.0.0.10");
}

TEST(LocalActiveResponses, LongTextsAreCut) {
  RecordingActors recording;
  recording.answer = {true, std::string(500, 'm')};
  std::string path = "/" + std::string(400, 'p');
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal),
                                           {decision("quarantine_file", path)}, recording.actors());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(count_scalars(events[0].summary), kMaxLocalResponseSummaryScalars);
  EXPECT_EQ(count_scalars(*events[0].command_line), kMaxLocalResponseCommandLineScalars);
}

TEST(LocalActiveResponses, IsolationIsNeverReportedAsDone) {
  // With the real actors on a machine without pf: no pf.conf to reference the anchor
  // from, so the outcome says the rules could not be loaded.
  test::TempSystemRoot root;
  test::TempDir home;
  test::CleanDirectoryEnv env;
  env.set("HOME", home.path().string()).set("PATH", (home / "empty").string()).set("TARVEXO_SERVER", "wss://203.0.113.6");
  std::filesystem::create_directories(root.path() / "etc/pf.anchors");
  auto events = run_local_active_responses(AgentMode::full, "https://203.0.113.5",
                                           {decision("isolate_network", "host")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "Yerel Active Response [r1] (ssh_bruteforce -> host, ok=false): " +
                                   std::string(kAnchorLoadFailedText));
}

TEST(NetworkIsolationWithoutPf, IsolatingFailsAndLiftingAnswersOk) {
  test::TempSystemRoot root;
  test::TempDir home;
  test::CleanDirectoryEnv env;
  env.set("HOME", home.path().string()).set("PATH", (home / "empty").string()).set("TARVEXO_SERVER", "wss://203.0.113.6");
  std::filesystem::create_directories(root.path() / "etc/pf.anchors");
  EXPECT_EQ(set_network_isolation("https://203.0.113.5", true), (ActionResult{false, std::string(kAnchorLoadFailedText)}));
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), std::nullopt);
  EXPECT_EQ(set_network_isolation("https://203.0.113.5", false), (ActionResult{true, std::string(kLiftedText)}));
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), "0");
}

}  // namespace
}  // namespace tarvexo::actions
