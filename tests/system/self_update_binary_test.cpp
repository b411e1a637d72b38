// The daemon's self-update task, the real binary in a private namespace: not enrolled,
// it still asks the update server behind its signalling URL for a release after its
// first 90 seconds (passed quickly by the preloaded clock), downloads and checks the
// signed release, records it as pending and hands it to the system installer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "foundation/crypto.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "trust/manifest.hpp"
#include "trust/task_result.hpp"
#include "support/agent_process.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


std::string agent_log(const test::PrivateSystemDirs& dirs) {
  const fs::path log = dirs.home() / ".config/tarvexo-remote/tarvexo.log";
  return fs::exists(log) ? test::read_text_file(log) : "";
}

// The update server: the signed manifest and the one package it names.
test::TestHttpServer::Handler update_server(std::string manifest_text, std::string package) {
  return [manifest_text = std::move(manifest_text), package = std::move(package)](const test::TestHttpRequest& request) {
    if (request.target == "/api/v1/update") return test::TestHttpResponse{200, {}, manifest_text};
    if (request.target == "/download/tarvexo-0.5.34.pkg") return test::TestHttpResponse{200, {}, package};
    return test::TestHttpResponse{404, {}, ""};
  };
}

// The daemon's update server behind its signalling URL, and its clock sped up so
// that the first 90 seconds pass quickly.
void add_update_server_and_fast_clock(std::vector<std::string>& environment, const test::TestHttpServer& server) {
  environment.push_back("TARVEXO_SERVER=ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  environment.push_back(std::string("LD_PRELOAD=") + TARVEXO_FAST_CLOCK_LIBRARY);
  environment.push_back("TARVEXO_TEST_CLOCK_SCALE=" + std::to_string(test::kFastClockScale));
  test::set_environment_variable(environment, "ASAN_OPTIONS", test::preload_asan_options());
}

TEST(SelfUpdateBinary, UnenrolledDaemonDownloadsAndStartsASignedRelease) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const std::string package = "the 0.5.34 package";
  trust::Manifest manifest;
  manifest.version = "0.5.34";
  manifest.setup = "setup.exe";
  manifest.setup_sha256 = "00";
  manifest.msi = "agent.msi";
  manifest.msi_sha256 = "00";
  manifest.macos_pkg = "tarvexo-0.5.34.pkg";
  manifest.macos_pkg_sha256 = sha256_hex(package);
  test::sign_manifest(manifest);
  test::TestHttpServer server(update_server(trust::serialize_manifest_compact(manifest), package));

  auto environment = test::agent_environment(dirs.home());
  add_update_server_and_fast_clock(environment, server);
  test::AgentProcess daemon({}, environment, dirs.scratch());

  // This platform has no /usr/sbin/installer: the start is the one step that fails.
  ASSERT_TRUE(test::eventually(
      [&] { return agent_log(dirs).find("update launch failed: ") != std::string::npos; }, 60s, 20ms))
      << agent_log(dirs) << daemon.standard_error();
  const std::string log = agent_log(dirs);
  EXPECT_NE(log.find("[tarvexo-agent] update available: 0.5.33 -> 0.5.34\n"), std::string::npos) << log;
  EXPECT_EQ(
      test::read_text_file("/var/lib/tarvexo/update-pending.json"),
      R"({"from":"0.5.33","to":"0.5.34","installer":"","installer_sha256":"","boots":0,"survived":false})");
  EXPECT_EQ(test::read_text_file("/var/lib/tarvexo/task-keyring-manifest.json"),
            trust::serialize_manifest_compact(manifest));
  const auto work_dirs = test::names_containing("/var/lib/tarvexo/updates", "tarvexo-upd-");
  ASSERT_EQ(work_dirs.size(), 1u);
  EXPECT_EQ(test::read_text_file(fs::path("/var/lib/tarvexo/updates") / work_dirs[0] / "tarvexo-0.5.34.pkg"),
            package);
  // One check: the next waits its 1800 seconds.
  EXPECT_EQ(server.requests().size(), 2u);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(20s), 0) << daemon.standard_error();
}

std::size_t line_count(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  const std::string text = test::read_text_file(file);
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// A check asked for while the installer still runs fetches nothing and removes
// nothing: the installer's package stays whole. Once it has ended, the next check
// clears the old work directory again and starts the next installer.
TEST(SelfUpdateBinary, ACheckWhileTheInstallerRunsLeavesItsPackage) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  ASSERT_TRUE(dirs.overlay_system_dir("/usr/sbin"));
  const fs::path record = dirs.scratch() / "installer-calls";
  const fs::path release = dirs.scratch() / "installer-release";
  test::write_waiting_program("/usr/sbin/installer", record, release);

  const std::string package = "the 0.5.34 package";
  trust::Manifest manifest;
  manifest.version = "0.5.34";
  manifest.macos_pkg = "tarvexo-0.5.34.pkg";
  manifest.macos_pkg_sha256 = sha256_hex(package);
  test::sign_manifest(manifest);
  test::TestHttpServer server(update_server(trust::serialize_manifest_compact(manifest), package));
  const auto downloads = [&] {
    return std::ranges::count(server.requests(), std::string("/download/tarvexo-0.5.34.pkg"),
                              &test::TestHttpRequest::target);
  };

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto environment = test::agent_environment(dirs.home());
  environment.push_back("TARVEXO_PORTAL=" + portal.base_url());
  auto enrolled = test::run_agent({"--once", "--enroll", "ABCDEFGHJKLMNPQRSTUV"}, environment, dirs.scratch());
  ASSERT_EQ(enrolled.status, 0) << enrolled.standard_error;
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  const auto check_now = [&](std::uint64_t id) {
    portal.script(std::string(portal::kEnrollPath),
                  test::FakePortal::fast_poll_reply(
                      {test::signed_task(device, id, "check_update_now", "{}", unix_time_now_secs() + 3600)}));
  };

  add_update_server_and_fast_clock(environment, server);
  test::AgentProcess daemon({}, environment, dirs.scratch());

  ASSERT_TRUE(test::eventually([&] { return line_count(record) == 1; }, 60s, 20ms))
      << agent_log(dirs) << daemon.standard_error();
  const fs::path updates = "/var/lib/tarvexo/updates";
  const auto first_dirs = test::names_containing(updates, "tarvexo-upd-");
  ASSERT_EQ(first_dirs.size(), 1u);
  const fs::path first_package = updates / first_dirs[0] / "tarvexo-0.5.34.pkg";
  EXPECT_EQ(test::read_text_file(record), "-pkg " + first_package.string() + " -target /\n");

  check_now(31);
  ASSERT_TRUE(test::eventually(
      [&] { return agent_log(dirs).find("update download failed: an installer is already running\n") != std::string::npos; },
      60s, 20ms))
      << agent_log(dirs) << daemon.standard_error();
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(test::names_containing(updates, "tarvexo-upd-"), first_dirs);
  EXPECT_EQ(test::read_text_file(first_package), package);
  EXPECT_EQ(line_count(record), 1u);

  test::write_text_file(release, "");
  ASSERT_TRUE(test::eventually([&] { return line_count(record.string() + ".ended") == 1; }, 10s, 20ms));
  check_now(32);
  ASSERT_TRUE(test::eventually([&] { return line_count(record) == 2; }, 60s, 20ms))
      << agent_log(dirs) << daemon.standard_error();
  EXPECT_EQ(downloads(), 2);
  const auto second_dirs = test::names_containing(updates, "tarvexo-upd-");
  ASSERT_EQ(second_dirs.size(), 1u);
  EXPECT_NE(second_dirs, first_dirs);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(20s), 0) << daemon.standard_error();
}

}  // namespace
}  // namespace tarvexo
