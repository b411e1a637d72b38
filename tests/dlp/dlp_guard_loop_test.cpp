#include "dlp/dlp_guard_loop.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "foundation/runtime.hpp"
#include "platform/system_root.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTckn = "Müşteri TCKN: 10000000146";

class DlpGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("USERNAME", "ayse");
    fs::create_directories(usb_);
    fs::create_directories(disk_);
    policy_.enabled = true;
    policy_.usb_content_guard = true;
    policy_.clipboard_guard = true;
    ports_.list_volumes = [this] {
      return std::vector<platform::MountedVolume>{{disk_, false}, {usb_, true}};
    };
    ports_.pasteboard.read_text = [this] { return pasteboard_; };
    ports_.pasteboard.replace_text = [this](std::string_view text) {
      pasteboard_ = std::string(text);
      return true;
    };
    ports_.quarantine = [this](const fs::path& path) {
      quarantined_.push_back(path);
      if (!quarantine_works_) return ActionResult{false, "store unavailable"};
      fs::remove(path);
      return ActionResult{true, "{}"};
    };
    ports_.show_notice = [this](const json::Value& notice) {
      std::lock_guard lock(mutex_);
      notices_.push_back(notice);
    };
    ports_.run_detached = [this](std::function<void()> job) {
      threads_.emplace_back(std::move(job));
      return true;
    };
  }
  void TearDown() override {
    for (auto& thread : threads_) thread.join();
  }

  void tick(bool usb, bool clipboard) {
    run_dlp_guard_tick({.policy = policy_, .usb_due = usb, .clipboard_due = clipboard}, state_, ports_, incidents_);
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  fs::path usb_ = dir_ / "media" / "USB STICK";
  fs::path disk_ = dir_ / "disk";
  DlpPolicyConfig policy_;
  DlpGuardState state_;
  DlpGuardPorts ports_;
  DlpIncidentQueue incidents_;
  std::optional<std::string> pasteboard_;
  bool quarantine_works_ = true;
  std::vector<fs::path> quarantined_;
  std::mutex mutex_;
  std::vector<json::Value> notices_;
  std::vector<std::thread> threads_;
};

TEST_F(DlpGuard, SensitiveFileOnRemovableVolumeIsQuarantinedAndNoticed) {
  test::write_text_file(usb_ / "docs" / "liste.txt", kTckn);
  test::write_text_file(disk_ / "liste.txt", kTckn);
  tick(true, false);
  auto incidents = drain_dlp_incidents(incidents_);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].channel, "usb");
  EXPECT_EQ(incidents[0].action, "quarantined");
  EXPECT_EQ(incidents[0].rule_type, "tckn");
  EXPECT_EQ(incidents[0].severity, "critical");
  EXPECT_EQ(incidents[0].sample_redacted, "100******46");
  EXPECT_EQ(incidents[0].target, (usb_ / "docs" / "liste.txt").string());
  EXPECT_EQ(incidents[0].user_name, "ayse");
  EXPECT_FALSE(fs::exists(usb_ / "docs" / "liste.txt"));
  EXPECT_TRUE(fs::exists(disk_ / "liste.txt"));
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0]["title"], kUsbNoticeTitle);
  EXPECT_EQ(notices_[0]["body"],
            "Harici USB belleğe kopyalanan dosya (tckn) hassas veri içerdiği için kaldırıldı.");
  EXPECT_EQ(notices_[0]["severity"], "critical");
  EXPECT_EQ(notices_[0].size(), 3u);
}

TEST_F(DlpGuard, FailedQuarantineIsReportedAsDetectedWithoutNotice) {
  quarantine_works_ = false;
  test::write_text_file(usb_ / "liste.txt", kTckn);
  tick(true, false);
  auto incidents = drain_dlp_incidents(incidents_);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].action, "detected");
  EXPECT_TRUE(fs::exists(usb_ / "liste.txt"));
  EXPECT_TRUE(threads_.empty());
  // The same unchanged file is not read again.
  tick(true, false);
  EXPECT_TRUE(drain_dlp_incidents(incidents_).empty());
  EXPECT_EQ(quarantined_.size(), 1u);
}

TEST_F(DlpGuard, WalkLimits) {
  test::write_text_file(usb_ / "big.txt", std::string(kTckn) + std::string(6 * 1024 * 1024, ' '));
  fs::create_directories(disk_ / "secret");
  test::write_text_file(disk_ / "secret" / "liste.txt", kTckn);
  fs::create_directory_symlink(disk_ / "secret", usb_ / "linked");
  for (int i = 0; i < 1000; ++i) test::write_text_file(usb_ / "many" / (std::to_string(i) + ".txt"), "x");
  tick(true, false);
  EXPECT_TRUE(drain_dlp_incidents(incidents_).empty());
  EXPECT_TRUE(quarantined_.empty());
  std::lock_guard lock(state_.usb_seen.mutex);
  EXPECT_EQ(state_.usb_seen.entries.size(), kMaxUsbFilesPerVolume);
}

TEST_F(DlpGuard, OpenNoticeDoesNotHoldTheNextTick) {
  std::promise<void> acknowledged;
  auto acknowledgement = acknowledged.get_future().share();
  std::atomic<int> shown{0};
  ports_.show_notice = [&](const json::Value&) {
    ++shown;
    acknowledgement.wait();
  };
  test::write_text_file(usb_ / "a.txt", kTckn);
  tick(true, false);
  test::write_text_file(usb_ / "b.txt", kTckn);
  tick(true, false);
  EXPECT_EQ(drain_dlp_incidents(incidents_).size(), 2u);
  // One notice at a time: the second was not stacked behind the first.
  EXPECT_EQ(threads_.size(), 1u);
  acknowledged.set_value();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  EXPECT_EQ(shown.load(), 1);
  EXPECT_FALSE(state_.usb_notice_open->load());
}

TEST_F(DlpGuard, WithoutANoticeShowerTheFileIsStillQuarantined) {
  ports_.show_notice = nullptr;
  test::write_text_file(usb_ / "a.txt", kTckn);
  tick(true, false);
  EXPECT_EQ(drain_dlp_incidents(incidents_).size(), 1u);
  EXPECT_EQ(quarantined_.size(), 1u);
  EXPECT_TRUE(threads_.empty()) << "no notice job was started";
  EXPECT_FALSE(state_.usb_notice_open->load());
}

TEST_F(DlpGuard, ClipboardActions) {
  struct Case {
    std::string_view action;
    std::string text;
    std::optional<std::string> after;
    std::optional<std::string_view> incident;
  };
  const Case cases[] = {
      {"Mask ", "Kart 4111 1111 1111 1111", "Kart [KART-MASKELENDI]", "masked"},
      {"block", "Kart 4111 1111 1111 1111", "", "blocked"},
      {"ai_mask", "Kart 4111 1111 1111 1111", "Kart 4111 1111 1111 1111", std::nullopt},
      {"", "Kart 4111 1111 1111 1111", "Kart 4111 1111 1111 1111", "audited"},
      {"mask", "nothing to see", "nothing to see", std::nullopt},
      {"block", std::string(262145 - 11, ' ') + "10000000146", std::string(262145 - 11, ' ') + "10000000146",
       std::nullopt},
  };
  for (const Case& c : cases) {
    DlpGuardState fresh;
    policy_.clipboard_action = c.action;
    pasteboard_ = c.text;
    run_dlp_guard_tick({.policy = policy_, .usb_due = false, .clipboard_due = true}, fresh, ports_, incidents_);
    run_dlp_guard_tick({.policy = policy_, .usb_due = false, .clipboard_due = true}, fresh, ports_, incidents_);
    EXPECT_EQ(pasteboard_, c.after) << c.action;
    auto incidents = drain_dlp_incidents(incidents_);
    ASSERT_EQ(incidents.size(), c.incident ? 1u : 0u) << c.action;
    if (c.incident) {
      EXPECT_EQ(incidents[0].channel, "clipboard");
      EXPECT_EQ(incidents[0].action, *c.incident);
      EXPECT_EQ(incidents[0].target, kClipboardIncidentTarget);
    }
  }
}

TEST_F(DlpGuard, GuardsRunOnlyWhenDue) {
  test::write_text_file(usb_ / "a.txt", kTckn);
  pasteboard_ = "10000000146";
  tick(false, false);
  EXPECT_TRUE(drain_dlp_incidents(incidents_).empty());
  tick(false, true);
  auto incidents = drain_dlp_incidents(incidents_);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].channel, "clipboard");
  EXPECT_TRUE(fs::exists(usb_ / "a.txt"));
  EXPECT_EQ(empty_text_digest(), sha256_digest(std::string_view()));
}

TEST_F(DlpGuard, LoopRunsBothGuardsUnderThePolicyInForce) {
  using namespace std::chrono_literals;
  policy_.clipboard_action = "mask";
  auto store = std::make_shared<DlpPolicyStore>();
  replace_dlp_policy(*store, policy_);
  auto incidents = std::make_shared<DlpIncidentQueue>();
  test::write_text_file(usb_ / "a.txt", kTckn);
  std::mutex pasteboard_mutex;
  std::string pasteboard = "Kart 4111 1111 1111 1111";
  ports_.pasteboard.read_text = [&]() -> std::optional<std::string> {
    std::lock_guard lock(pasteboard_mutex);
    return pasteboard;
  };
  ports_.pasteboard.replace_text = [&](std::string_view text) {
    std::lock_guard lock(pasteboard_mutex);
    pasteboard = std::string(text);
    return true;
  };
  {
    Runtime runtime;
    ASSERT_TRUE(runtime.start());
    boost::asio::co_spawn(runtime.executor(),
                          run_dlp_guard_loop({.tick = 10ms, .usb_pass_every_ticks = 3},
                                             std::make_shared<DlpGuardState>(), ports_, store, incidents),
                          boost::asio::detached);
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard lock(pasteboard_mutex);
          return pasteboard == "Kart [KART-MASKELENDI]" && !fs::exists(usb_ / "a.txt");
        },
        5000ms, 10ms));
    runtime.shutdown();
  }
  ASSERT_EQ(drain_dlp_incidents(*incidents).size(), 2u);
}

}  // namespace
}  // namespace tarvexo::dlp
