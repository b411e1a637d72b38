#include "actions/local_active_response.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "actions/network_isolation.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "foundation/crypto.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "support/fake_pfctl.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvexo::actions {
namespace {

struct ExecutorCall {
  std::string name;
  std::optional<json::Value> payload;
};

// Records every action and answers each with the same result.
struct RecordingServices {
  std::vector<ExecutorCall> executor_calls;
  std::vector<std::pair<std::string, bool>> isolation_calls;
  ActionResult answer{true, "tamam"};
  std::vector<std::string> kept;

  LocalResponseServices services() {
    return LocalResponseServices{
        .run_response_action =
            [this](const std::string& name, const std::optional<json::Value>& payload) {
              executor_calls.push_back({name, payload});
              return answer;
            },
        .set_network_isolation =
            [this](const std::string& portal, bool on) {
              isolation_calls.emplace_back(portal, on);
              return answer;
            },
        .kept_addresses = [this](const std::string&) { return kept; }};
  }
};

siem::ActiveResponseDecision decision(std::string action, std::string target,
                                      std::optional<std::uint64_t> ttl = std::nullopt) {
  return {"r1", "ssh_bruteforce", std::move(action), std::move(target), ttl};
}

constexpr std::string_view kPortal = "https://portal.example.test";

TEST(LocalActiveResponses, EachActionGetsItsPayload) {
  RecordingServices recording;
  std::vector<siem::ActiveResponseDecision> decisions{
      decision("block_ip", "203.0.113.9", 3600), decision("block_ip", "10.0.0.5"),
      decision("quarantine_file", "/tmp/x.bin"), decision("kill_process", "+4242"),
      decision("disable_local_user", "mallory"), decision("isolate_network", "host")};
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal), decisions,
                                           recording.services());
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
  RecordingServices recording;
  recording.answer = {false, "  pfctl yok  "};
  auto events = run_local_active_responses(AgentMode::siem_active, std::string(kPortal),
                                           {decision("block_ip", "203.0.113.9")},
                                           recording.services());
  ASSERT_EQ(events.size(), 1u);
  detection::SecurityEvent expected;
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
    RecordingServices recording;
    auto events =
        run_local_active_responses(AgentMode::full, std::string(kPortal), {c.decision}, recording.services());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].summary.ends_with(c.summary_end)) << events[0].summary;
    EXPECT_TRUE(recording.executor_calls.empty());
    EXPECT_TRUE(recording.isolation_calls.empty());
  }
}

TEST(LocalActiveResponses, SiemModeAndEmptyListDoNothing) {
  RecordingServices recording;
  EXPECT_TRUE(run_local_active_responses(AgentMode::siem, std::string(kPortal),
                                         {decision("block_ip", "203.0.113.9")}, recording.services())
                  .empty());
  EXPECT_TRUE(
      run_local_active_responses(AgentMode::full, std::string(kPortal), {}, recording.services()).empty());
  EXPECT_TRUE(recording.executor_calls.empty());
}

TEST(LocalActiveResponses, OnlyTheFirstTenDecisionsAreHandled) {
  RecordingServices recording;
  std::vector<siem::ActiveResponseDecision> decisions;
  for (int i = 0; i < 12; ++i) decisions.push_back(decision("block_ip", "10.0.0." + std::to_string(i + 1)));
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal), decisions,
                                           recording.services());
  EXPECT_EQ(events.size(), 10u);
  EXPECT_EQ(recording.executor_calls.size(), 10u);
  EXPECT_EQ(events.back().command_line, "block_ip:10.0.0.10");
}

TEST(LocalActiveResponses, LongTextsAreCut) {
  RecordingServices recording;
  recording.answer = {true, std::string(500, 'm')};
  std::string path = "/" + std::string(400, 'p');
  auto events = run_local_active_responses(AgentMode::full, std::string(kPortal),
                                           {decision("quarantine_file", path)}, recording.services());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(count_scalars(events[0].summary), kMaxLocalResponseSummaryScalars);
  EXPECT_EQ(count_scalars(*events[0].command_line), kMaxLocalResponseCommandLineScalars);
}

TEST(LocalActiveResponses, IsolationIsNeverReportedAsDone) {
  // With the real services on a machine without pf: no pf.conf to reference the anchor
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

TEST(LocalActiveResponses, NeverBlocksAnAddressIsolationKeeps) {
  RecordingServices recording;
  recording.kept = {"203.0.113.5", "2001:db8::53"};
  const struct {
    std::string_view target;
    std::string_view address;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {" 2001:0DB8:0:0::53 ", "2001:db8::53"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    auto events = run_local_active_responses(AgentMode::full, std::string(kPortal),
                                             {decision("block_ip", std::string(c.target), 3600)}, recording.services());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].summary.ends_with("ok=false): " + std::string(kKeptAddressBlockText) + std::string(c.address)))
        << events[0].summary;
  }
  EXPECT_TRUE(recording.executor_calls.empty());
  run_local_active_responses(AgentMode::full, std::string(kPortal), {decision("block_ip", "203.0.113.50")},
                             recording.services());
  EXPECT_EQ(recording.executor_calls.size(), 1u);
}

// The real services with a fake `pfctl` and `pwpolicy` under a temporary system root.
class LocalResponsesEndToEnd : public ::testing::Test {
 protected:
  LocalResponsesEndToEnd() {
    env_.set("HOME", home_.path().string())
        .set("TARVEXO_CONFIG_DIR", (home_ / "config").string())
        .set("TARVEXO_SERVER", "wss://203.0.113.6");
    test::write_text_file(root_.path() / "etc/pf.conf", "");
    test::write_text_file(root_.path() / "etc/resolv.conf", "nameserver 198.51.100.53\n");
    std::filesystem::create_directories(root_.path() / "etc/pf.anchors");
    // The process table is the machine's own: the kill reaches only this test's child.
    std::filesystem::create_directory_symlink("/proc", root_.path() / "proc");
    fakes_.add_recorder("pwpolicy");
  }

  std::vector<detection::SecurityEvent> run(std::vector<siem::ActiveResponseDecision> decisions) const {
    return run_local_active_responses(AgentMode::full, "https://[2001:db8::5]:8443/api", decisions);
  }
  ActiveBlocks records() const {
    return parse_active_blocks(test::read_text_file(home_ / "config" / kActiveBlocksFileName)).value_or(ActiveBlocks{});
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::TempDir files_{"lar-"};
  test::FakeCommandDir fakes_;
  test::FakePfctl pfctl_{fakes_};
  test::CleanDirectoryEnv env_;
};

TEST_F(LocalResponsesEndToEnd, BlocksQuarantinesKillsAndDisables) {
  const std::filesystem::path dropped = files_ / "dropper.bin";
  test::write_text_file(dropped, "payload");
  pid_t child = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  const auto events = run({decision("block_ip", "203.0.113.9", 3600), decision("block_ip", "203.0.113.10", 30),
                           decision("quarantine_file", dropped.string()),
                           decision("kill_process", std::to_string(child)),
                           decision("disable_local_user", "mallory")});

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(events.size(), 5u);
  for (const auto& event : events) EXPECT_NE(event.summary.find(", ok=true): "), std::string::npos) << event.summary;
  EXPECT_EQ(fakes_.recorded_calls("pwpolicy"), (std::vector<std::string>{"[-u][mallory][-disableuser]"}));
  EXPECT_EQ(pfctl_.table(), (std::set<std::string>{"203.0.113.9", "203.0.113.10"}));
  const ActiveBlocks blocks = records();
  EXPECT_TRUE(blocks.contains("203.0.113.9"));
  EXPECT_FALSE(blocks.contains("203.0.113.10")) << "below a minute a block is for good";
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "etc/tarvexo/quarantine" /
                                      (sha256_hex(std::string_view("payload")) + ".qbin")));
  EXPECT_EQ(*events[4].command_line, "disable_local_user:mallory");
}

TEST_F(LocalResponsesEndToEnd, RefusesThePortalTheSignallingServerAndTheResolver) {
  const auto events = run({decision("block_ip", "2001:0db8:0000::0005"), decision("block_ip", "203.0.113.6"),
                           decision("block_ip", "198.51.100.53"), decision("block_ip", "::ffff:198.51.100.53")});
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) {
    EXPECT_NE(event.summary.find("ok=false): " + std::string(kKeptAddressBlockText)), std::string::npos)
        << event.summary;
  }
  EXPECT_TRUE(pfctl_.calls().empty());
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
