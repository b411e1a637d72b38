// The self-update decisions: which releases a machine takes, the wake-up of the task,
// and one whole cycle against a TLS update server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "delivery/update/self_update.hpp"
#include "delivery/update/update_check.hpp"
#include "delivery/update/update_download.hpp"
#include "foundation/crypto.hpp"
#include "foundation/owned_thread.hpp"
#include "foundation/runtime.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace tarvexo::delivery::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

trust::Manifest release(std::string version, std::uint8_t rollout = 100, std::string min_version = "") {
  trust::Manifest m;
  m.version = std::move(version);
  m.rollout = rollout;
  m.min_version = std::move(min_version);
  return m;
}

TEST(UpdateDecisions, NewerVersions) {
  struct Case {
    std::string_view release;
    bool newer;
  };
  for (const Case& c :
       {Case{"v0.5.34", true}, Case{"0.5.33.1", true}, Case{"0.5.33.0", true}, Case{"0.5.33", false},
        Case{"v0.5.33", false}, Case{"0.5.x", false}, Case{"0.6", true}}) {
    EXPECT_EQ(release_is_newer(c.release, "0.5.33"), c.newer) << c.release;
  }
  EXPECT_EQ(kOwnVersion, "0.5.33");
}

TEST(UpdateDecisions, RolloutBucketOfHostAndVersion) {
  EXPECT_EQ(rollout_bucket("mac-01", "0.5.34"), 40u);
  // The version as the manifest writes it.
  EXPECT_EQ(rollout_bucket("mac-01", "v0.5.34"), 83u);
  EXPECT_TRUE(should_take_release(release("0.5.34", 41), "0.5.33", UpdateChannel::stable, "mac-01"));
  EXPECT_FALSE(should_take_release(release("0.5.34", 40), "0.5.33", UpdateChannel::stable, "mac-01"));
  EXPECT_TRUE(should_take_release(release("0.5.34", 255), "0.5.33", UpdateChannel::stable, "mac-01"));
}

TEST(UpdateDecisions, ChannelsAndForcedMinimum) {
  struct Case {
    UpdateChannel channel;
    std::uint8_t rollout;
    std::string min_version;
    bool takes;
  };
  const Case cases[] = {
      {UpdateChannel::frozen, 100, "", false},
      {UpdateChannel::frozen, 100, "0.5.34", true},  // forced past the freeze
      {UpdateChannel::frozen, 100, "0.5.33", false},
      {UpdateChannel::canary, 0, "", false},
      {UpdateChannel::canary, 1, "", true},
      {UpdateChannel::stable, 0, "", false},
      {UpdateChannel::stable, 0, "1.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_take_release(release("0.5.34", c.rollout, c.min_version), "0.5.33", c.channel, "mac-01"),
              c.takes)
        << static_cast<int>(c.channel) << " " << int{c.rollout} << " " << c.min_version;
  }
  // Forcing never installs what is not newer.
  EXPECT_FALSE(should_take_release(release("0.5.33", 100, "9.0"), "0.5.33", UpdateChannel::stable, "mac-01"));
}

TEST(UpdateDecisions, SettingsAndBlockList) {
  EXPECT_EQ(update_channel_from(std::string("Frozen ")), UpdateChannel::frozen);
  EXPECT_EQ(update_channel_from(std::string("CANARY")), UpdateChannel::canary);
  EXPECT_EQ(update_channel_from(std::string("beta")), UpdateChannel::stable);
  EXPECT_EQ(update_channel_from(std::nullopt), UpdateChannel::stable);

  EXPECT_TRUE(updates_switched_off(std::string("off")));
  for (std::string_view on : {"OFF", " off", "off ", "Off"})
    EXPECT_FALSE(updates_switched_off(std::string(on))) << on;
  EXPECT_FALSE(updates_switched_off(std::nullopt));

  EXPECT_TRUE(release_blocked(std::string("0.5.34\n"), "0.5.34"));
  EXPECT_FALSE(release_blocked(std::string("0.5.34\n"), "v0.5.34"));
  EXPECT_FALSE(release_blocked(std::string(" \n"), ""));
  EXPECT_FALSE(release_blocked(std::nullopt, "0.5.34"));
}

TEST(UpdateServerOrigin, SchemesAndHosts) {
  struct Case {
    std::string_view url;
    std::string_view origin;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://portal.example.com:8443/ws/agent", "https://portal.example.com:8443", true},
      {"ws://127.0.0.1:9000/signal", "http://127.0.0.1:9000", true},
      {"ws://portal.example.com/signal", "http://portal.example.com", false},
      {"portal.example.com:80/x/y", "http://portal.example.com:80", false},
      {"https://h?q=1/x", "https://h", true},
      {"https://h#frag", "https://h", true},
      {"wss://[::1]:9000/ws", "https://[::1]:9000", true},
      {"ws://[::1]:9000/ws", "http://[::1]:9000", true},
      {"wss://user:pw@portal.example.com/ws", "", false},
      {"wss://portal.example.com:99999/ws", "", false},
      {"ftp://h/x", "ftp://h", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_server_origin(c.url), c.origin) << c.url;
    EXPECT_EQ(update_origin_accepted(update_server_origin(c.url)), c.accepted) << c.url;
  }
}

// The wake-up, driven from the test thread while the runtime's workers wait.
TEST(UpdateWakeup, RequestsDuringACheckGiveOneMoreCheck) {
  Runtime runtime;
  (void)take_update_check_request();
  // Two requests while no one waits (a check in progress) are one stored permit.
  request_update_check();
  request_update_check();
  auto first = runtime.run_until_complete(wait_for_update_check(1h), 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, UpdateWait::woken);
  auto second = runtime.run_until_complete(wait_for_update_check(30ms), 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, UpdateWait::elapsed);
}

TEST(UpdateWakeup, ARequestEndsAWaitInProgress) {
  Runtime runtime;
  (void)take_update_check_request();
  // Whether the request lands before the wait begins (a stored permit) or during it
  // (the timer cancelled), the wait ends woken rather than after its hour.
  OwnedThread requester([] {
    std::this_thread::sleep_for(10ms);
    request_update_check();
  });
  auto woken = runtime.run_until_complete(wait_for_update_check(1h), 10s);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, UpdateWait::woken);
}

// The update service of the tests: a signed manifest and one package.
struct UpdateService {
  std::string package = std::string(4096, 'p') + "payload";
  trust::Manifest manifest;
  int manifest_status = 200;

  UpdateService() {
    manifest.version = "0.5.34";
    manifest.setup = "setup.exe";
    manifest.setup_sha256 = "00";
    manifest.msi = "agent.msi";
    manifest.msi_sha256 = "00";
    manifest.macos_pkg = "tarvexo-0.5.34.pkg";
    manifest.macos_pkg_sha256 = sha256_hex(package);
    manifest.keyring_seq = 1;
    test::sign_manifest(manifest);
  }

  test::TestHttpResponse answer(const test::TestHttpRequest& request) const {
    if (request.target == "/api/v1/update") {
      return {manifest_status,
              {{"Content-Type", "application/json"}},
              trust::serialize_manifest_compact(manifest)};
    }
    if (request.target == "/download/" + manifest.macos_pkg) return {200, {}, package};
    return {404, {}, ""};
  }
};

// A system root with a recording installer, a state directory, and the test CA.
struct UpdateMachine {
  test::TempSystemRoot root;
  test::TempDir state;
  test::TempDir certificates;
  test::TempDir config;
  test::TestCa ca;
  test::ScopedEnv env;
  fs::path installer_record = root.path() / "installer-args";

  UpdateMachine() {
    test::write_recording_program(root.path() / "usr/sbin/installer", installer_record);
    env.set("TARVEXO_STATE_DIR", state.path().string());
    env.set("TARVEXO_CONFIG_DIR", config.path().string());  // the agent log goes there
    env.set("TARVEXO_CA_FILE",
            test::write_pem_file(certificates.path(), "ca.pem", ca.certificate().cert_pem).string());
    for (const char* name : test::kProxyVariables) env.unset(name);
  }

  test::TestTlsOptions tls() const {
    test::TestCertificate server = ca.issue_localhost();
    return test::TestTlsOptions{server.cert_pem, server.key_pem, {}};
  }

  bool installer_ran() const { return fs::exists(installer_record); }

  std::string agent_log() const {
    return fs::exists(config / "tarvexo.log") ? test::read_text_file(config / "tarvexo.log") : "";
  }
};

// Runs the task until `done` holds (looked at every few milliseconds), then stops it.
void run_task_until(Runtime& runtime, std::string server_url, std::function<bool()> done) {
  auto watch = [](std::function<bool()> done) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 2000 && !done(); ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  SelfUpdateWaits waits{0ms, 1h, WatchdogWaits{1h, 1h}};
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [](std::string url, SelfUpdateWaits waits,
                 boost::asio::awaitable<void> watcher) -> boost::asio::awaitable<void> {
    co_await (run_self_update_task_with(std::move(url), waits) || std::move(watcher));
  };
  ASSERT_TRUE(runtime.run_until_complete(both(std::move(server_url), waits, watch(std::move(done))), 30s));
}

TEST(SelfUpdateCycle, InstallsASignedReleaseOverTls) {
  UpdateMachine machine;
  UpdateService service;
  test::TestHttpServer server([&](const test::TestHttpRequest& r) { return service.answer(r); },
                              machine.tls());
  Runtime runtime;
  run_task_until(runtime, "wss://127.0.0.1:" + std::to_string(server.port()),
                 [&] { return machine.installer_ran(); });

  ASSERT_TRUE(machine.installer_ran());
  const std::string args = test::read_text_file(machine.installer_record);
  ASSERT_TRUE(args.starts_with("-pkg ")) << args;
  const fs::path package = args.substr(5, args.find(" -target") - 5);
  EXPECT_EQ(args, "-pkg " + package.string() + " -target /\n");
  EXPECT_EQ(package.filename(), "tarvexo-0.5.34.pkg");
  EXPECT_EQ(package.parent_path().parent_path(), machine.state.path() / "updates");
  EXPECT_EQ(test::read_text_file(package), service.package);
  EXPECT_EQ(
      test::read_text_file(machine.state / "update-pending.json"),
      R"({"from":"0.5.33","to":"0.5.34","installer":"","installer_sha256":"","boots":0,"survived":false})");
  // The manifest's key ring section was stored on the way.
  EXPECT_EQ(test::read_text_file(machine.state / "task-keyring-manifest.json"),
            trust::serialize_manifest_compact(service.manifest));
  EXPECT_NE(machine.agent_log().find(" [tarvexo-agent] update available: 0.5.33 -> 0.5.34\n"),
            std::string::npos)
      << machine.agent_log();
}

TEST(SelfUpdateCycle, CheckAndDownloadErrorsAreLogged) {
  UpdateMachine machine;
  UpdateService service;
  service.package.back() ^= 1;
  test::TestHttpServer server([&](const test::TestHttpRequest& r) { return service.answer(r); },
                              machine.tls());
  Runtime runtime;
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port());
  run_task_until(runtime, url,
                 [&] { return machine.agent_log().find("update download failed") != std::string::npos; });
  EXPECT_NE(machine.agent_log().find("update download failed: installer hash does not match\n"),
            std::string::npos)
      << machine.agent_log();
  EXPECT_FALSE(machine.installer_ran());
  EXPECT_TRUE(fs::is_empty(machine.state / "updates"));
  EXPECT_FALSE(fs::exists(machine.state / "update-pending.json"));

  run_task_until(runtime, "ws://update.example.com/ws",
                 [&] { return machine.agent_log().find("update check error") != std::string::npos; });
  EXPECT_NE(machine.agent_log().find("update check error: insecure update server URL\n"), std::string::npos);
}

TEST(SelfUpdateCycle, CheckErrors) {
  UpdateMachine machine;
  UpdateService service;
  test::TestHttpServer server([&](const test::TestHttpRequest& r) { return service.answer(r); },
                              machine.tls());
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port());
  Runtime runtime;
  auto check = [&](std::string url) {
    return runtime.run_until_complete(check_for_update(url, machine.state.path()), 30s);
  };

  service.manifest_status = 404;
  auto none = check(url);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  service.manifest_status = 503;
  auto unavailable = check(url);
  ASSERT_FALSE(unavailable);
  EXPECT_NE(unavailable.error().message.find("503"), std::string::npos);

  service.manifest_status = 200;
  service.manifest.notes = std::string(trust::kMaxTaskKeyringManifestBytes, 'n');
  EXPECT_FALSE(check(url));

  service.manifest.notes.clear();
  service.manifest.rollout = 99;  // signed in section 2: the signature no longer matches
  auto forged = check(url);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "update manifest signature does not match");

  const std::size_t requests = server.requests().size();
  auto insecure = check("ws://update.example.com/ws");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message, "insecure update server URL");
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(SelfUpdateCycle, BlockedVersionIsNotTaken) {
  UpdateMachine machine;
  UpdateService service;
  test::TestHttpServer server([&](const test::TestHttpRequest& r) { return service.answer(r); },
                              machine.tls());
  test::write_text_file(machine.state / "update-blocked", "0.5.34\n");
  Runtime runtime;
  auto outcome = runtime.run_until_complete(
      check_for_update("wss://127.0.0.1:" + std::to_string(server.port()), machine.state.path()), 30s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST(SelfUpdateCycle, OffExactlySwitchesTheTaskOff) {
  UpdateMachine machine;
  test::TestHttpServer server([](const test::TestHttpRequest&) {
    return test::TestHttpResponse{404, {}, ""};
  });
  test::write_text_file(machine.root.path() / "etc/tarvexo/machine.json", R"({"updates":"off"})");
  Runtime runtime;
  // The task ends by itself, before any wait or request.
  ASSERT_TRUE(
      runtime.run_until_complete(run_self_update_task_with("ws://127.0.0.1:" + std::to_string(server.port()),
                                                           SelfUpdateWaits{0ms, 0ms, {}}),
                                 10s));
  EXPECT_TRUE(server.requests().empty());

  test::write_text_file(machine.root.path() / "etc/tarvexo/machine.json", R"({"updates":"OFF"})");
  run_task_until(runtime, "ws://127.0.0.1:" + std::to_string(server.port()),
                 [&] { return server.requests().size() >= 1; });
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvexo::delivery::update
