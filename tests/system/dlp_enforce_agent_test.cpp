// A signed dlp_enforce task through the whole agent: the daemon in full mode puts the
// policy in force, blocks its domains in /etc/hosts, saves dlp-policy.json and answers
// with the summary line.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "dlp/dlp_policy.hpp"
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


TEST(AgentDlpEnforce, ASignedTaskBlocksTheDomainsAndSavesThePolicy) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  // The private /etc shows the machine's hosts file; the test starts from its own.
  test::write_text_file("/etc/hosts", "127.0.0.1 localhost\r\n::1 localhost\r\n");

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--mode", "full", "--enroll", std::string(test::kEnrollKey)}, env,
                            dirs.scratch())
                .status,
            0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  ASSERT_EQ(device.size(), 9u);

  const std::string payload =
      R"({"enabled":true,"usb_mode":"allow",)"
      R"("blocked_cloud_domains":["box.example","*.Drive.example","localhost"]})";
  const trust::EnrollTask task =
      test::signed_task(device, 31, "dlp_enforce", payload, unix_time_now_secs() + 3600);
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply({task}));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually(
      [&] { return !portal.requests_to(trust::kTaskResultPath).empty(); }, 60s, 50ms))
      << daemon.standard_error();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);

  const auto results = portal.requests_to(trust::kTaskResultPath);
  ASSERT_EQ(results.size(), 1u);
  const json::Value body = results[0].json.value_or(json::Value::object());
  EXPECT_TRUE(results[0].check.ok && results[0].check.is_signed);
  EXPECT_EQ(body.value("task_id", std::uint64_t{0}), 31u);
  EXPECT_TRUE(body.value("ok", false)) << body.dump();
  EXPECT_EQ(body.value("output", std::string()),
            "USB kontrol kuralı kaydedildi (mod=allow; donanım sürücü kilidi bu OS'te yalnızca "
            "Windows/Linux). Engellenen bulut alan adı: 2. macOS tarayıcı eklenti politikası "
            "güncellendi (0 tarayıcı).");

  EXPECT_EQ(test::read_text_file("/etc/hosts"),
            "127.0.0.1 localhost\n::1 localhost\n\n# TARVEXO-DLP-CLOUD-START\n"
            "0.0.0.0 box.example\n0.0.0.0 www.box.example\n0.0.0.0 drive.example\n"
            "0.0.0.0 www.drive.example\n# TARVEXO-DLP-CLOUD-END\n");
  auto saved = dlp::parse_dlp_policy_json(test::read_text_file("/etc/tarvexo/dlp-policy.json"));
  ASSERT_TRUE(saved);
  auto sent = json::parse_as<dlp::DlpPolicyConfig>(payload);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*saved, *sent);
  EXPECT_EQ(test::file_mode("/etc/tarvexo/dlp-policy.json"), 0600u);
}

}  // namespace
}  // namespace tarvexo
