// Signed tasks through the whole agent: the daemon checks in with the fake portal,
// answers every task of a reply with one signed result, asks for a full report when a
// task wants one, and still refuses a replay after it has been restarted.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "trust/task_result.hpp"
#include "support/agent_process.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRoundPoll = 50ms;
constexpr std::string_view kInventoryText = "Envanter, CIS/SCA güvenlik denetimi ve donanım bilgisi yenileniyor.";
constexpr std::string_view kReplayText = "Görev daha önce yürütüldü (tekrar yürütme engellendi).";

struct Result {
  std::uint64_t task_id = 0;
  bool ok = false;
  std::string output;
  bool verified = false;
};

std::vector<Result> round_results(const test::FakePortal& portal) {
  std::vector<Result> out;
  for (const auto& request : portal.requests_to(trust::kTaskResultPath)) {
    const json::Value body = request.json.value_or(json::Value::object());
    out.push_back({body.value("task_id", std::uint64_t{0}), body.value("ok", false),
                   body.value("output", std::string()), request.check.ok && request.check.is_signed});
  }
  return out;
}

// A full report names the host; a quick one does not.
bool is_full_report(const test::PortalRequest& check_in) {
  return check_in.json && check_in.json->contains("hostname");
}

TEST(AgentTaskRound, SignedTasksAreAnsweredAndReplaysRefusedAcrossARestart) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::PrivateSystemDirs dirs;
  if (!dirs.ok()) return;

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status, 0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  ASSERT_EQ(device.size(), 9u);

  const std::int64_t exp = unix_time_now_secs() + 3600;
  const trust::EnrollTask inventory = test::signed_task(device, 11, "collect_inventory", "{}", exp);
  trust::EnrollTask unsigned_task;
  unsigned_task.id = 12;
  unsigned_task.kind = "collect_inventory";
  const trust::EnrollTask expired = test::signed_task(device, 13, "sca_audit", "{}", unix_time_now_secs() - 1000);
  const trust::EnrollTask unknown = test::signed_task(device, 14, "format_disk", "{}", exp);
  // Stored mode is the default "siem", which does not allow it.
  const trust::EnrollTask not_in_mode = test::signed_task(device, 15, "kill_process", R"({"pid":1})", exp);

  // The enrolment round and the first full round get empty replies, the first quick
  // round the tasks.
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  portal.script(std::string(portal::kEnrollPath),
                test::FakePortal::fast_poll_reply(
                    {inventory, unsigned_task, expired, unknown, not_in_mode, inventory}));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());

  std::size_t check_ins_before_restart = 0;
  {
    test::AgentProcess daemon({}, env, dirs.scratch());
    ASSERT_TRUE(test::eventually([&] { return round_results(portal).size() >= 6; }, 60s, kRoundPoll))
        << daemon.standard_error();
    // The round after the tasks brings the full report the inventory task asked for.
    ASSERT_TRUE(test::eventually([&] { return portal.requests_to(portal::kEnrollPath).size() >= 4; }, 30s, kRoundPoll))
        << daemon.standard_error();
    auto check_ins = portal.requests_to(portal::kEnrollPath);
    EXPECT_FALSE(is_full_report(check_ins[2]));
    EXPECT_TRUE(is_full_report(check_ins[3]));
    EXPECT_TRUE(check_ins[3].json->contains("installed_apps"));

    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(10s), 0);
    check_ins_before_restart = portal.requests_to(portal::kEnrollPath).size();
  }

  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {11, std::string(kInventoryText)},
      {12, "Görev reddedildi: imzasız görev."},
      {13, "Görev reddedildi: görevin süresi dolmuş."},
      {14, "Desteklenmeyen görev türü reddedildi."},
      {15, "Görev reddedildi: ajan siem modunda."},
      {11, std::string(kReplayText)},
  };
  auto results = round_results(portal);
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(results[i].task_id, expected[i].first);
    EXPECT_EQ(results[i].output, expected[i].second);
    EXPECT_EQ(results[i].ok, i == 0);
    EXPECT_TRUE(results[i].verified);
  }
  EXPECT_TRUE(fs::exists("/etc/tarvexo/seen-tasks.json"));

  // A restarted agent reads the replay store back: the inventory task is a replay,
  // a new one runs.
  const trust::EnrollTask fresh = test::signed_task(device, 16, "collect_inventory", "{}", exp);
  portal.script(std::string(portal::kEnrollPath),
                test::FakePortal::fast_poll_reply({inventory, fresh}));
  {
    test::AgentProcess daemon({}, env, dirs.scratch());
    ASSERT_TRUE(test::eventually([&] { return round_results(portal).size() >= 8; }, 60s, kRoundPoll))
        << daemon.standard_error();
    daemon.send_signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(10s), 0);
  }
  EXPECT_GT(portal.requests_to(portal::kEnrollPath).size(), check_ins_before_restart);
  results = round_results(portal);
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(results[6].task_id, 11u);
  EXPECT_EQ(results[6].output, kReplayText);
  EXPECT_FALSE(results[6].ok);
  EXPECT_EQ(results[7].task_id, 16u);
  EXPECT_EQ(results[7].output, kInventoryText);
  EXPECT_TRUE(results[7].ok);
}

// A rule built to be slow: nested jumps over a file of nothing but their first byte
// and never their last. Each of its strings could spend the whole buffer budget.
std::string hostile_rule() {
  std::string rule = "rule hostile_nested_jumps {\n  strings:\n";
  for (int i = 0; i < 64; ++i) {
    rule += "    $s" + std::to_string(i) + " = { 41 [0-256] 41 [0-256] 41 [0-" + std::to_string(300 + i) + "] 42 }\n";
  }
  rule += "  condition:\n    any of them\n}\n";
  return rule;
}

TEST(AgentTaskRound, CheckInsGoOnWhileAHostileHuntRuns) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::PrivateSystemDirs dirs;
  if (!dirs.ok()) return;

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status, 0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  ASSERT_EQ(device.size(), 9u);

  test::TempDir hunted;
  for (int i = 0; i < 1; ++i) {
    std::ofstream out(hunted.path() / ("bait-" + std::to_string(i) + ".bin"), std::ios::binary);
    out << std::string(8 * 1024 * 1024, 'A');
  }
  json::Value payload = {{"ioc_type", "yara_pattern"}, {"ioc_value", hostile_rule()},
                         {"scan_dir", hunted.path().string()}};
  const std::int64_t exp = unix_time_now_secs() + 3600;
  const trust::EnrollTask hunt = test::signed_task(device, 21, "ioc_hunt", json::dump_compact(payload), exp);
  const trust::EnrollTask after = test::signed_task(device, 22, "check_update_now", "{}", exp);

  // The enrolment round and the first full round get empty replies, the first quick
  // round the hunt and a task behind it.
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply({hunt, after}));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([&] { return round_results(portal).size() >= 2; }, 180s, kRoundPoll))
      << daemon.standard_error();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(30s), 0);

  // In the order the portal saw them: the task behind the hunt was answered first,
  // and the check-ins went on at their interval until the hunt posted its result.
  std::size_t check_ins = 0;
  std::size_t check_ins_at_hunt_result = 0;
  std::size_t check_ins_at_next_task = 0;
  for (const auto& request : portal.requests()) {
    if (request.path == portal::kEnrollPath) ++check_ins;
    if (request.path != trust::kTaskResultPath || !request.json) continue;
    const auto id = request.json->value("task_id", std::uint64_t{0});
    if (id == 21) check_ins_at_hunt_result = check_ins;
    if (id == 22) check_ins_at_next_task = check_ins;
  }
  ASSERT_EQ(check_ins_at_next_task, 3u);
  EXPECT_GE(check_ins_at_hunt_result, check_ins_at_next_task + 3) << daemon.standard_error();

  const auto results = round_results(portal);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].task_id, 22u);
  EXPECT_EQ(results[1].task_id, 21u);
  EXPECT_TRUE(results[1].ok);
  EXPECT_TRUE(results[1].verified);
  const json::Value answer = json::parse(results[1].output).value_or(json::Value());
  ASSERT_TRUE(answer.is_object()) << results[1].output;
  EXPECT_EQ(answer["ioc_type"], "yara_pattern");
}

}  // namespace
}  // namespace tarvexo
