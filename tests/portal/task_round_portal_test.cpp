// The task round as the portal session runs it: the product's own key ring, replay
// store and runners, a configuration and a state directory of the test, and the fake
// portal over HTTPS checking every result it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "foundation/runtime.hpp"
#include "foundation/unix_time.hpp"
#include "portal/task_round.hpp"
#include "support/fake_portal.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "support/wait.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRoundKey = "ABCDEFGHJKLMNPQRSTUV";
constexpr std::string_view kRoundDevice = "123456789";

class TaskRoundPortalTest : public ::testing::Test {
 protected:
  TaskRoundPortalTest() {
    env_.set("TARVEXO_CONFIG_DIR", config_.path().string());
    env_.set("TARVEXO_STATE_DIR", state_.path().string());
  }

  bool round(std::vector<trust::EnrollTask> tasks, AgentMode mode) {
    auto refresh = runtime_.run_until_complete(
        run_task_round(std::move(tasks), portal_.client(), portal_.base_url(), std::string(kRoundKey),
                       std::string(kRoundDevice), host_key_, mode),
        60s);
    EXPECT_TRUE(refresh.has_value()) << refresh.error().message;
    return refresh.value_or(false);
  }

  // The same, as a restarted agent: the replay store starts empty in memory.
  bool round_after_restart(std::vector<trust::EnrollTask> tasks, AgentMode mode) {
    trust::SeenTaskStore fresh;
    TaskRoundServices services = default_task_round_services();
    services.replay_store = &fresh;
    auto refresh = runtime_.run_until_complete(
        run_task_round(std::move(tasks), portal_.client(), portal_.base_url(), std::string(kRoundKey),
                       std::string(kRoundDevice), host_key_, mode, std::move(services)),
        60s);
    EXPECT_TRUE(refresh.has_value()) << refresh.error().message;
    return refresh.value_or(false);
  }

  std::vector<test::PortalRequest> results() const { return portal_.requests_to(trust::kTaskResultPath); }


  test::TempDir config_;
  test::TempDir state_;
  test::CleanDirectoryEnv env_;
  test::FakePortal portal_;
  std::shared_ptr<const HostKey> host_key_ = test::test_host_key();
  Runtime runtime_;
};

TEST_F(TaskRoundPortalTest, EachTaskGetsOneVerifiedResultWithItsText) {
  trust::EnrollTask inventory = test::signed_task(kRoundDevice, 101, "collect_inventory", "{}", unix_time_now_secs() + 600);
  trust::EnrollTask unsigned_task;
  unsigned_task.id = 102;
  unsigned_task.kind = "collect_inventory";
  trust::EnrollTask expired = test::signed_task(kRoundDevice, 103, "sca_audit", "{}", unix_time_now_secs() - 1000);
  trust::EnrollTask unknown = test::signed_task(kRoundDevice, 104, "format_disk", "{}", unix_time_now_secs() + 600);
  trust::EnrollTask not_in_mode = test::signed_task(kRoundDevice, 105, "kill_process", R"({"pid":1})", unix_time_now_secs() + 600);
  trust::EnrollTask replayed = inventory;

  EXPECT_TRUE(round({inventory, unsigned_task, expired, unknown, not_in_mode, replayed}, AgentMode::siem));

  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {101, "Envanter, CIS/SCA güvenlik denetimi ve donanım bilgisi yenileniyor."},
      {102, "Görev reddedildi: imzasız görev."},
      {103, "Görev reddedildi: görevin süresi dolmuş."},
      {104, "Desteklenmeyen görev türü reddedildi."},
      {105, "Görev reddedildi: ajan siem modunda."},
      {101, "Görev daha önce yürütüldü (tekrar yürütme engellendi)."},
  };
  auto posted = results();
  ASSERT_EQ(posted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    const json::Value& body = *posted[i].json;
    EXPECT_EQ(body["task_id"], expected[i].first);
    EXPECT_EQ(body["output"], expected[i].second);
    EXPECT_EQ(body["ok"], i == 0);
    EXPECT_EQ(body["key"], kRoundKey);
    EXPECT_EQ(body["device_id"], kRoundDevice);
    EXPECT_TRUE(posted[i].check.ok) << posted[i].check.problem;
    EXPECT_TRUE(posted[i].check.is_signed);
  }
  // What the replay store keeps survives in the configuration directory.
  EXPECT_EQ(trust::load_seen_tasks(config_.path()).size(), 2u);
}

TEST_F(TaskRoundPortalTest, TheAsrTaskIsAnsweredAsSkipped) {
  trust::EnrollTask asr = test::signed_task(kRoundDevice, 301, "apply_asr", R"({"mode":"enforce"})", unix_time_now_secs() + 600);
  EXPECT_FALSE(round({asr}, AgentMode::full));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ((*results()[0].json)["ok"], true);
  EXPECT_EQ((*results()[0].json)["output"],
            "ASR yalnızca Windows Defender üzerinde geçerlidir (atlandı, mod: enforce, 10 GUID doğrulandı).");
}

TEST_F(TaskRoundPortalTest, AReplayIsRefusedAfterTheAgentRestarts) {
  trust::EnrollTask action = test::signed_task(kRoundDevice, 201, "net_reset", "{}", unix_time_now_secs() + 600);
  EXPECT_FALSE(round({action}, AgentMode::full));
  // A quick fix that runs nothing: what matters is that the answer is its own, not a
  // replay refusal.
  EXPECT_EQ((*results().at(0).json)["output"], "Ağ önbelleği yenilendi.");

  EXPECT_FALSE(round_after_restart({action}, AgentMode::full));
  ASSERT_EQ(results().size(), 2u);
  EXPECT_EQ((*results()[1].json)["output"], "Görev daha önce yürütüldü (tekrar yürütme engellendi).");
  EXPECT_EQ((*results()[1].json)["ok"], false);
}

TEST_F(TaskRoundPortalTest, RunnersOfThisBuildAnswerWithTheirRefusalsNeverASuccess) {
  const std::int64_t exp = unix_time_now_secs() + 600;
  std::vector<trust::EnrollTask> tasks = {
      test::signed_task(kRoundDevice, 301, "install_catalog_app", R"({"installer_type":"pkg"})", exp),
      test::signed_task(kRoundDevice, 302, "backstage_pty",
                        R"({"ws_url":")" + portal_.base_url().replace(0, 5, "wss") + R"(/ws/pty","ticket":"t"})",
                        exp),
      test::signed_task(kRoundDevice, 303, "backstage_file_download", "{}", exp),
      test::signed_task(kRoundDevice, 304, "show_notice", R"({"body":"merhaba"})", exp),
  };
  EXPECT_FALSE(round(tasks, AgentMode::full));
  // The background runners post on their own; give them a moment.
  ASSERT_TRUE(test::eventually([&] { return results().size() >= 4; }, 5s, 10ms));
  auto posted = results();
  ASSERT_EQ(posted.size(), 4u);
  std::map<std::uint64_t, std::string> outputs;
  for (const auto& p : posted) {
    // A notice on a machine without a console user ends "no_session", which is ok.
    if ((*p.json)["task_id"] != 304) EXPECT_EQ((*p.json)["ok"], false);
    EXPECT_TRUE(p.check.ok) << p.check.problem;
    outputs[(*p.json)["task_id"].get<std::uint64_t>()] = (*p.json)["output"].get<std::string>();
  }
  EXPECT_EQ(outputs[301], "Paket SHA-256 doğrulama özeti eksik veya geçersiz.");
  // The portal's test certificate is not among the relay's trusted roots.
  EXPECT_TRUE(outputs[302].starts_with("PTY WebSocket bağlantı hatası: ")) << outputs[302];
  EXPECT_EQ(outputs[303], "İndirme yükü eksik.");
  EXPECT_TRUE(outputs[304].starts_with(R"({"state":"failed")") || outputs[304].starts_with(R"({"state":"no_session")"))
      << outputs[304];
}

}  // namespace
}  // namespace tarvexo::portal
