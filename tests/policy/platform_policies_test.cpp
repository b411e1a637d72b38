#include "policy/platform_policies.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "host/machine_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::policy {
namespace {

namespace fs = std::filesystem;

class PlatformPolicies : public ::testing::Test {
 protected:
  void apply(const AgentPolicy& policy) { apply_platform_policies(state_, policy, config_.path()); }

  std::optional<std::string> stored_channel() const {
    return read_machine_setting(machine_setting::update_channel);
  }

  test::TempSystemRoot root_;
  test::TempDir config_;
  PolicyRuntimeState state_;
};

AgentPolicy with_channel(std::optional<std::string> channel) {
  AgentPolicy policy;
  policy.update_channel = std::move(channel);
  return policy;
}

TEST_F(PlatformPolicies, UpdateChannelIsStoredWhenItChanges) {
  apply(with_channel(std::nullopt));
  EXPECT_FALSE(stored_channel()) << "nothing seen before and none now";

  apply(with_channel(" Canary "));
  EXPECT_EQ(stored_channel(), "canary");

  fs::remove(machine_settings_path());
  apply(with_channel(" Canary "));
  EXPECT_FALSE(stored_channel()) << "the same bytes again write nothing";

  apply(with_channel("Beta"));
  EXPECT_EQ(stored_channel(), "beta");

  apply(with_channel(std::nullopt));
  EXPECT_EQ(stored_channel(), "stable") << "a channel taken away falls back to stable";

  fs::remove(machine_settings_path());
  apply(with_channel(std::nullopt));
  EXPECT_FALSE(stored_channel());
}

TEST_F(PlatformPolicies, ABlankChannelStoresTheEmptyText) {
  apply(with_channel("   "));
  // The settings file keeps the empty text; a read of it counts as absent.
  EXPECT_NE(test::read_text_file(machine_settings_path()).find("\"update_channel\": \"\""),
            std::string::npos);
}

TEST_F(PlatformPolicies, AfterARestartAMissingChannelStoresNothing) {
  ASSERT_TRUE(write_machine_settings({{machine_setting::update_channel, "beta"}}));
  apply(with_channel(std::nullopt));
  EXPECT_EQ(stored_channel(), "beta");
}

TEST_F(PlatformPolicies, AsrSettingsAreRecordedAsTheyAre) {
  AgentPolicy policy;
  policy.asr_rules = {"d4f940ab-401b-4efc-aadc-ad5f3c50688a"};
  apply(policy);
  ASSERT_TRUE(state_.last_asr_settings);
  EXPECT_FALSE(state_.last_asr_settings->mode);

  policy.asr_mode = " Audit ";
  apply(policy);
  EXPECT_EQ(state_.last_asr_settings->mode, " Audit ");
  EXPECT_EQ(state_.last_asr_settings->rules, policy.asr_rules);
}

[[nodiscard]] bool wait_for_file(const fs::path& path) {
  return test::eventually([&] { return fs::exists(path); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST_F(PlatformPolicies, SysmonMarkerIsWrittenOnceLikeAStateFile) {
  AgentPolicy policy;
  policy.auto_install_sysmon = true;
  const fs::path marker = config_.path() / "sysmon_auto_installed.flag";
  apply(policy);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(test::read_text_file(marker), "1");
  EXPECT_EQ(test::file_mode(marker), 0600u);

  fs::remove(marker);
  apply(policy);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(marker)) << "the marker is checked once per process";
}

TEST_F(PlatformPolicies, AnExistingMarkerIsLeftAndASwitchedOffItemUsesNoCheck) {
  AgentPolicy policy;
  apply(policy);
  EXPECT_FALSE(state_.sysmon_flag_checked);
  test::write_text_file(config_.path() / "sysmon_auto_installed.flag", "installed");
  policy.auto_install_sysmon = true;
  apply(policy);
  EXPECT_TRUE(state_.sysmon_flag_checked);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_text_file(config_.path() / "sysmon_auto_installed.flag"), "installed");
}

TEST_F(PlatformPolicies, SensorThreadsStartOnceAndStopWhenSwitchedOff) {
  AgentPolicy policy;
  policy.realtime_etw = true;
  policy.linux_proc_sensor = true;
  apply(policy);
  ASSERT_TRUE(state_.etw_sensor && state_.process_sensor);
  const auto first = state_.etw_sensor->thread.get_id();
  apply(policy);
  EXPECT_EQ(state_.etw_sensor->thread.get_id(), first) << "a recorded sensor is not started again";

  policy.realtime_etw = false;
  apply(policy);
  EXPECT_FALSE(state_.etw_sensor);
  EXPECT_TRUE(state_.process_sensor);

  policy.realtime_etw = true;
  apply(policy);
  ASSERT_TRUE(state_.etw_sensor);
}

TEST_F(PlatformPolicies, APoisonedStateDoesNothing) {
  state_.poisoned = true;
  AgentPolicy policy = with_channel("beta");
  policy.asr_mode = "audit";
  policy.auto_install_sysmon = true;
  policy.realtime_etw = true;
  apply(policy);
  EXPECT_FALSE(stored_channel());
  EXPECT_FALSE(state_.last_asr_settings || state_.etw_sensor || state_.sysmon_flag_checked);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

TEST_F(PlatformPolicies, PendingSensorEventsAreTakenTwentyFiveAtATime) {
  for (int i = 0; i < 30; ++i) {
    detection::SecurityEvent event;
    event.rule_code = "sensor";
    event.summary = std::to_string(i);
    state_.pending_sensor_events.push_back(event);
  }
  auto first = take_pending_sensor_events(state_);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front().summary, "0");
  EXPECT_EQ(first.back().summary, "24");
  auto rest = take_pending_sensor_events(state_);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.front().summary, "25");
  EXPECT_TRUE(take_pending_sensor_events(state_).empty());

  state_.pending_sensor_events.resize(3);
  state_.poisoned = true;
  EXPECT_TRUE(take_pending_sensor_events(state_).empty());
  EXPECT_EQ(state_.pending_sensor_events.size(), 3u);
}

}  // namespace
}  // namespace tarvexo::policy
