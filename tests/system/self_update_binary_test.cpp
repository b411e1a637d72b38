// The daemon's self-update task, the real binary in a private namespace: not enrolled,
// it still asks the update server behind its signalling URL for a release after its
// first 90 seconds (passed quickly by the preloaded clock), downloads and checks the
// signed release, records it as pending and hands it to the system installer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "foundation/crypto.hpp"
#include "trust/manifest.hpp"
#include "support/agent_process.hpp"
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

constexpr long kClockScale = 20;

std::string agent_log(const test::PrivateSystemDirs& dirs) {
  const fs::path log = dirs.home() / ".config/tarvexo-remote/tarvexo.log";
  return fs::exists(log) ? test::read_text_file(log) : "";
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
  const std::string manifest_text = trust::serialize_manifest_compact(manifest);
  test::TestHttpServer server([&](const test::TestHttpRequest& request) {
    if (request.target == "/api/v1/update") return test::TestHttpResponse{200, {}, manifest_text};
    if (request.target == "/download/tarvexo-0.5.34.pkg") return test::TestHttpResponse{200, {}, package};
    return test::TestHttpResponse{404, {}, ""};
  });

  auto environment = test::agent_environment(dirs.home());
  environment.push_back("TARVEXO_SERVER=ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  environment.push_back(std::string("LD_PRELOAD=") + TARVEXO_FAST_CLOCK_LIBRARY);
  environment.push_back("TARVEXO_TEST_CLOCK_SCALE=" + std::to_string(kClockScale));
  test::set_environment_variable(environment, "ASAN_OPTIONS", test::preload_asan_options());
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

}  // namespace
}  // namespace tarvexo
