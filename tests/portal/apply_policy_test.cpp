#include "portal/apply_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/metering.hpp"
#include "detection/honeypot.hpp"
#include <boost/asio/io_context.hpp>

#include "dlp/dlp_policy_store.hpp"
#include "dlp/dlp_test_service.hpp"
#include "host/directories.hpp"
#include "host/machine_settings.hpp"
#include "foundation/unix_time.hpp"
#include "support/network_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::portal {
namespace {

namespace fs = std::filesystem;
using policy::AgentPolicy;
using policy::signed_policy_file_text;
using policy::SignedAgentPolicy;
using detection::fim::FimWatcherHandle;
using Calls = std::vector<std::string>;

constexpr std::string_view kPolicyDevice = "482913057";

std::int64_t in_an_hour() { return unix_time_now_secs() + 3600; }

// An envelope signed with the built-in task key of the test build.
SignedAgentPolicy signed_envelope(std::string version, std::string policy_json,
                                  std::int64_t exp = in_an_hour()) {
  return test::signed_policy(kPolicyDevice, std::move(version), std::move(policy_json), exp, test::test_task_seed(),
                             std::nullopt);
}

// A watcher whose thread runs until its stop flag is set, like the real one.
FimWatcherHandle running_watcher() {
  FimWatcherHandle handle;
  handle.threads.emplace_back([stop = handle.stop] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  return handle;
}

class ApplyPolicy : public ::testing::Test {
 protected:
  ApplyPolicy() {
    env_.set(kStateDirVariable, state_.path().string());
    services_.publish_software_center_url = [this](std::string_view url) {
      record("publish_software_center_url " + std::string(url));
    };
    services_.apply_peer_cache_policy = [this](const auto&) { record("apply_peer_cache_policy"); };
    services_.apply_dlp_policy = [this](const auto&) { record("apply_dlp_policy"); };
    services_.set_metering_rules = [this](const auto&) { record("set_metering_rules"); };
    services_.setup_canary_dirs = [this](detection::CanaryGuard& guard, const auto& dirs,
                                        bool isolate) {
      record("setup_canary_dirs");
      guard.auto_isolate = isolate;
      guard.dirs.assign(dirs.begin(), dirs.end());
    };
    services_.start_honeypot_listeners = [this](auto) { record("start_honeypot_listeners"); };
    services_.apply_platform_policies = [this](const AgentPolicy&, const fs::path&) {
      record("apply_platform_policies");
    };
    services_.stop_fim_watcher = [this](FimWatcherHandle handle) {
      record("stop_fim_watcher");
      detection::fim::stop_fim_watcher(std::move(handle));
    };
    services_.start_realtime_fim_watch = [this](const AgentPolicy& policy, const auto& dirs) {
      record("start_realtime_fim_watch " + std::to_string(dirs.size()));
      return policy.realtime_fim ? std::optional(running_watcher()) : std::nullopt;
    };
  }

  void record(std::string call) { calls_.push_back(std::move(call)); }

  bool apply(std::optional<SignedAgentPolicy> envelope) {
    return apply_signed_policy(kPolicyDevice, config_.path(), std::move(envelope), applied_, guard_,
                               watcher_, services_);
  }

  fs::path config_file(std::string_view name) const { return config_.path() / name; }

  test::ScopedEnv env_;
  test::TempDir state_;
  test::TempDir config_;
  PolicyApplyServices services_;
  Calls calls_;
  AppliedPolicy applied_;
  detection::CanaryGuard guard_;
  std::optional<FimWatcherHandle> watcher_;
};

constexpr const char* kFullPolicy = R"({
  "software_center_url": "https://apps.example/center",
  "delivery_policy": {"peer_cache_enabled": true},
  "dlp_policy": {"enabled": true},
  "metering_rules": ["zoom.us"],
  "canary_dirs": ["/data"],
  "honeypot_ports": [2222],
  "policy_seq": 3
})";

TEST_F(ApplyPolicy, HandsTheModulesOutInOrderAndStoresBothFiles) {
  watcher_ = running_watcher();
  auto old_stop = watcher_->stop;
  const auto envelope = signed_envelope("v1", kFullPolicy);

  ASSERT_TRUE(apply(envelope));
  EXPECT_EQ(calls_,
            (Calls{"publish_software_center_url https://apps.example/center",
                   "apply_peer_cache_policy", "apply_dlp_policy", "set_metering_rules",
                   "setup_canary_dirs", "start_honeypot_listeners", "apply_platform_policies",
                   "stop_fim_watcher", "start_realtime_fim_watch 1"}));
  EXPECT_TRUE(old_stop->load()) << "the old watcher was stopped";
  ASSERT_TRUE(watcher_);
  EXPECT_NE(watcher_->stop, old_stop);

  EXPECT_EQ(applied_.policy.version, "v1");
  EXPECT_EQ(applied_.policy.policy_seq, 3u);
  EXPECT_EQ(applied_.envelope_version, "v1");

  EXPECT_EQ(test::read_text_file(config_file("agent-policy-signed.json")),
            signed_policy_file_text(envelope));
  EXPECT_EQ(test::read_text_file(config_file("agent-policy.json")),
            agent_policy_file_text(applied_.policy));
  for (const char* name : {"agent-policy-signed.json", "agent-policy.json"}) {
    EXPECT_EQ(test::file_mode(config_file(name)), 0600u) << name;
  }
}

TEST_F(ApplyPolicy, AbsentSectionsAreNotHandedOut) {
  ASSERT_TRUE(apply(signed_envelope("v1", R"({"realtime_fim":false,"metering_rules":[]})")));
  EXPECT_EQ(calls_, (Calls{"setup_canary_dirs", "start_honeypot_listeners",
                           "apply_platform_policies", "start_realtime_fim_watch 0"}));
  EXPECT_FALSE(watcher_) << "realtime_fim off leaves the session without a watcher";
}

TEST_F(ApplyPolicy, ASecondDeliveryOfTheSameEnvelopeDoesNothing) {
  const auto envelope = signed_envelope("v1", kFullPolicy);
  ASSERT_TRUE(apply(envelope));
  fs::remove(config_file("agent-policy-signed.json"));
  fs::remove(config_file("agent-policy.json"));
  calls_.clear();

  EXPECT_FALSE(apply(envelope));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(config_file("agent-policy-signed.json")));
  EXPECT_FALSE(fs::exists(config_file("agent-policy.json")));

  // Another document under the version already in force is not looked at.
  EXPECT_FALSE(apply(signed_envelope("v1", R"({"policy_seq":9})")));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplyPolicy, ADocumentVersionOtherThanTheEnvelopesDoesNotReapply) {
  const auto envelope = signed_envelope("envelope-7", R"({"version":"document-7"})");
  ASSERT_TRUE(apply(envelope));
  EXPECT_EQ(applied_.policy.version, "document-7") << "reports show the document's version";
  calls_.clear();
  fs::remove(config_file("agent-policy.json"));

  for (int check_in = 0; check_in < 3; ++check_in) EXPECT_FALSE(apply(envelope));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(config_file("agent-policy.json")));
}

TEST_F(ApplyPolicy, RefusedEnvelopesChangeNothing) {
  EXPECT_FALSE(apply(std::nullopt));
  auto forged = signed_envelope("v1", "{}");
  forged.policy_json = R"({"realtime_fim":false})";
  EXPECT_FALSE(apply(forged));
  EXPECT_FALSE(apply(signed_envelope("v2", "{}", 1000)));
  EXPECT_FALSE(apply(signed_envelope("v3", "not json")));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(config_.path()));
  EXPECT_EQ(applied_.policy, AgentPolicy{});
  EXPECT_FALSE(applied_.envelope_version);
}

TEST_F(ApplyPolicy, RollBackGuard) {
  ASSERT_TRUE(apply(signed_envelope("v0", R"({"policy_seq":0})")));
  ASSERT_TRUE(apply(signed_envelope("v0b", R"({"policy_seq":0})"))) << "0 after 0 passes";
  ASSERT_TRUE(apply(signed_envelope("v7", R"({"policy_seq":7})")));
  calls_.clear();
  EXPECT_FALSE(apply(signed_envelope("v6", R"({"policy_seq":6})")));
  EXPECT_FALSE(apply(signed_envelope("v-zero", R"({"policy_seq":0})")));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(applied_.envelope_version, "v7");
  EXPECT_TRUE(apply(signed_envelope("v7b", R"({"policy_seq":7})"))) << "an equal sequence passes";
}

TEST_F(ApplyPolicy, AnUnwritableConfigurationDirectoryStillApplies) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(apply_signed_policy(kPolicyDevice, dir / "link", signed_envelope("v1", "{}"), applied_,
                                  guard_, watcher_, services_));
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_EQ(applied_.envelope_version, "v1");
  EXPECT_FALSE(calls_.empty());
}

TEST_F(ApplyPolicy, SessionStartHandsTheDetectionModulesOutWithoutAWatcherToStop) {
  AgentPolicy policy;
  policy.canary_dirs = {"/data", "/srv"};
  hand_out_detection_modules(policy, config_.path(), guard_, watcher_, services_);
  EXPECT_EQ(calls_, (Calls{"setup_canary_dirs", "start_honeypot_listeners",
                           "apply_platform_policies", "start_realtime_fim_watch 2"}));
  EXPECT_TRUE(watcher_);
}

TEST(ApplyPolicyModules, TheAgentsOwnModulesReceiveThePolicy) {
  // The honeypot really listens on its port.
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempSystemRoot root;
  test::TempDir config;
  test::TempDir state;
  test::ScopedEnv env;
  env.set(kConfigDirVariable, config.path().string()).set(kStateDirVariable, state.path().string());
  AppliedPolicy applied;
  detection::CanaryGuard guard = detection::init_canary_guard();
  std::optional<FimWatcherHandle> watcher;
  const auto envelope = signed_envelope("wired", R"({
    "software_center_url": "https://apps.example/center",
    "dlp_policy": {"enabled": true, "custom_keywords": ["gizli"]},
    "metering_rules": ["Zoom.us"],
    "honeypot_ports": [2222, 0],
    "canary_dirs": [")" + (state / "data").string() + R"("],
    "update_channel": "Beta"
  })");

  boost::asio::io_context context;
  auto dlp = test::make_test_dlp_service(context.get_executor(), config.path(), root.path());

  ASSERT_TRUE(apply_signed_policy(kPolicyDevice, config.path(), envelope, applied, guard, watcher,
                                  agent_policy_apply_services(dlp)));
  EXPECT_EQ(test::read_text_file(config / "software-center-url.txt"),
            "https://apps.example/center");
  EXPECT_TRUE(dlp::snapshot_dlp_policy(*dlp->policy).enabled);
  EXPECT_TRUE(fs::exists(config / "dlp-policy.json"));
  EXPECT_EQ(delivery::metering_rules(), std::vector<std::string>{"zoom.us"});
  EXPECT_EQ(detection::requested_honeypot_ports(), std::vector<std::uint16_t>{2222});
  EXPECT_TRUE(guard.armed_dirs.contains(state / "data" / ".tarvexo_canary"));
  EXPECT_EQ(read_machine_setting(machine_setting::update_channel), "beta");
  EXPECT_TRUE(watcher) << "realtime_fim is on by default";
  detection::start_honeypot_listeners({});
}

TEST_F(ApplyPolicy, TheStoredEnvelopeIsLoadedAgainAtStart) {
  const auto keyring = trust::load_task_keyring();
  const auto expired =
      signed_envelope("v-old", R"({"version":"doc","honeypot_ports":[22]})", 1'000'000);
  test::write_text_file(config_file("agent-policy-signed.json"), signed_policy_file_text(expired));

  AppliedPolicy loaded = load_stored_policy(config_.path(), keyring, kPolicyDevice);
  EXPECT_EQ(loaded.policy.version, "doc");
  EXPECT_EQ(loaded.policy.honeypot_ports, std::vector<std::uint16_t>{22});
  EXPECT_EQ(loaded.envelope_version, "v-old");

  // The same envelope arriving again after the restart is already in force.
  applied_ = loaded;
  EXPECT_FALSE(apply(expired));
  EXPECT_TRUE(calls_.empty());

  EXPECT_EQ(load_stored_policy(config_.path(), trust::TaskKeyring{}, kPolicyDevice).policy,
            AgentPolicy{})
      << "no key verifies it";
  EXPECT_FALSE(load_stored_policy(config_.path(), keyring, "111111111").envelope_version);
}

TEST_F(ApplyPolicy, UnusableStoredFilesGiveTheDefaultPolicy) {
  const auto keyring = trust::load_task_keyring();
  const std::string stored =
      signed_policy_file_text(signed_envelope("v1", R"({"rootkit_scan":false})"));
  const std::vector<std::string> contents = {"", "{", stored + "x", "\xff\xfe",
                                             R"({"version":"v1","policy_json":"{}","exp":1})"};
  for (const auto& content : contents) {
    test::write_text_file(config_file("agent-policy-signed.json"), content);
    AppliedPolicy loaded = load_stored_policy(config_.path(), keyring, kPolicyDevice);
    EXPECT_EQ(loaded.policy, AgentPolicy{}) << content;
    EXPECT_FALSE(loaded.envelope_version) << content;
  }

  test::TempDir dir;
  test::write_text_file(dir / "real" / "agent-policy-signed.json", stored);
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(load_stored_policy(dir / "real", keyring, kPolicyDevice).envelope_version);
  EXPECT_FALSE(load_stored_policy(dir / "link", keyring, kPolicyDevice).envelope_version)
      << "never read through a symbolic link";
  EXPECT_FALSE(load_stored_policy(state_.path(), keyring, kPolicyDevice).envelope_version)
      << "missing file";
}

}  // namespace
}  // namespace tarvexo::portal
