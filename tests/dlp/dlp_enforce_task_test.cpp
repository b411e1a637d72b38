// The dlp_enforce task on a temporary system root and configuration directory, and
// the serial host enforcement worker a policy change queues a run for.
#include "dlp/dlp_enforce_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "dlp/dlp_test_service.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtensionId = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr std::string_view kBrowsers[] = {
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/BraveSoftware/Brave-Browser",
};

class DlpEnforceTask : public ::testing::Test {
 protected:
  DlpEnforceTask() {
    test::write_text_file(hosts(), "127.0.0.1 localhost\n");
    for (auto browser : kBrowsers) fs::create_directories(root_.path() / browser);
  }

  fs::path hosts() const { return root_.path() / "etc/hosts"; }
  fs::path extension_file(std::string_view browser) const {
    return root_.path() / browser / "External Extensions" / (std::string(kExtensionId) + ".json");
  }
  std::string saved_policy() const { return test::read_text_file(config_ / "dlp-policy.json"); }

  ActionResult enforce(const std::optional<json::Value>& payload) {
    return run_dlp_enforce_task(*dlp_, payload, services());
  }
  DlpPolicyApplyServices services() {
    return {.start_host_enforcement = [](DlpPolicyConfig, HostEnforcementFlags) {
              ADD_FAILURE() << "the task runs its host steps itself";
            },
            .start_browser_endpoint = [this] { ++endpoint_starts_; },
            .start_guard_loop = [this] { ++guard_starts_; }};
  }

  static json::Value browser_policy() {
    return json::Value{{"enabled", true},
                       {"usb_mode", "Allow"},
                       {"browser_dlp_enabled", true},
                       {"browser_dlp_token", "secret-token"},
                       {"blocked_cloud_domains", {"box.example", "localhost", "Drive.Example"}},
                       {"extension_id", kExtensionId},
                       {"extension_update_url", "https://portal.example/ext.xml"}};
  }

  test::TempSystemRoot root_;
  test::TempDir config_;
  boost::asio::io_context context_;
  std::shared_ptr<DlpService> dlp_ = test::make_test_dlp_service(context_.get_executor(), config_.path(), root_.path());
  int endpoint_starts_ = 0;
  int guard_starts_ = 0;
};

TEST_F(DlpEnforceTask, AppliesThePolicyAndSummarisesEveryStep) {
  const auto result = enforce(browser_policy());
  EXPECT_EQ(result,
            (ActionResult{
                true,
                "USB kontrol kuralı kaydedildi (mod=allow; donanım sürücü kilidi bu OS'te yalnızca "
                "Windows/Linux). Engellenen bulut alan adı: 2. macOS tarayıcı eklenti politikası "
                "güncellendi (3 tarayıcı)."}));
  auto policy = json::read<DlpPolicyConfig>(browser_policy());
  ASSERT_TRUE(policy);
  EXPECT_EQ(snapshot_dlp_policy(*dlp_->policy), *policy);
  EXPECT_EQ(saved_policy(), write_dlp_policy_json(*policy));
  EXPECT_EQ(test::read_text_file(hosts()),
            "127.0.0.1 localhost\n\n# TARVEXO-DLP-CLOUD-START\n0.0.0.0 box.example\n"
            "0.0.0.0 www.box.example\n0.0.0.0 drive.example\n0.0.0.0 www.drive.example\n"
            "# TARVEXO-DLP-CLOUD-END\n");
  for (auto browser : kBrowsers) EXPECT_TRUE(fs::exists(extension_file(browser))) << browser;
  EXPECT_EQ(endpoint_starts_, 1);
  EXPECT_EQ(guard_starts_, 0);
}

TEST_F(DlpEnforceTask, APolicySwitchedOffRemovesTheBlockAndTheExtension) {
  ASSERT_TRUE(enforce(browser_policy()).ok);
  json::Value off = browser_policy();
  off["enabled"] = false;
  off["extension_id"] = "";
  off["usb_content_guard"] = true;
  EXPECT_EQ(enforce(off),
            (ActionResult{
                true,
                "Endpoint DLP kaldırıldı: USB kontrol kuralı kaydedildi (mod=allow; donanım sürücü "
                "kilidi bu OS'te yalnızca Windows/Linux). Engellenen bulut alan adı: 0. macOS "
                "tarayıcı eklenti politikası güncellendi (3 tarayıcı)."}));
  EXPECT_EQ(test::read_text_file(hosts()), "127.0.0.1 localhost\n");
  // The previous identifier found the files; the stored policy keeps its empty one.
  for (auto browser : kBrowsers) EXPECT_FALSE(fs::exists(extension_file(browser))) << browser;
  EXPECT_EQ(snapshot_dlp_policy(*dlp_->policy).extension_id, "");
  EXPECT_EQ(endpoint_starts_, 1);
  EXPECT_EQ(guard_starts_, 0);
}

TEST_F(DlpEnforceTask, AnUnreadablePayloadChangesNothing) {
  ASSERT_TRUE(enforce(browser_policy()).ok);
  const DlpPolicyConfig before = snapshot_dlp_policy(*dlp_->policy);
  const std::string saved = saved_policy();
  const std::string hosts_text = test::read_text_file(hosts());
  for (const json::Value& payload :
       {json::Value("enabled"), json::Value(1), json::Value(true),
        json::Value{{"enabled", "true"}}, json::Value::array({true, "allow", "x"})}) {
    EXPECT_EQ(enforce(payload), (ActionResult{false, "DLP politikası okunamadı."}))
        << payload.dump();
    EXPECT_EQ(snapshot_dlp_policy(*dlp_->policy), before);
    EXPECT_EQ(saved_policy(), saved);
    EXPECT_EQ(test::read_text_file(hosts()), hosts_text);
  }
  EXPECT_EQ(endpoint_starts_, 1);
}

TEST_F(DlpEnforceTask, WithoutAPayloadThePolicyInForceIsEnforcedAgain) {
  ASSERT_TRUE(enforce(browser_policy()).ok);
  test::write_text_file(hosts(), "127.0.0.1 localhost\n");
  fs::remove(config_ / "dlp-policy.json");
  const auto result = enforce(std::nullopt);
  EXPECT_TRUE(result.ok);
  EXPECT_NE(result.message.find("Engellenen bulut alan adı: 2."), std::string::npos);
  EXPECT_NE(test::read_text_file(hosts()).find("0.0.0.0 box.example"), std::string::npos);
  EXPECT_EQ(saved_policy(), write_dlp_policy_json(snapshot_dlp_policy(*dlp_->policy)));
  EXPECT_TRUE(enforce(json::Value()).ok);
}

TEST_F(DlpEnforceTask, AHostsFileItCannotUpdateFailsTheTaskButThePolicyStays) {
  test::write_text_file(hosts(), "a\n# TARVEXO-DLP-CLOUD-START\nb\n");
  const auto result = enforce(browser_policy());
  EXPECT_EQ(result,
            (ActionResult{
                false, "Hosts dosyası güncellenemedi: block start marker without an end marker"}));
  EXPECT_TRUE(snapshot_dlp_policy(*dlp_->policy).enabled);
  EXPECT_EQ(saved_policy(), write_dlp_policy_json(snapshot_dlp_policy(*dlp_->policy)));
  EXPECT_TRUE(fs::exists(extension_file(kBrowsers[0])));
  EXPECT_EQ(test::read_text_file(hosts()), "a\n# TARVEXO-DLP-CLOUD-START\nb\n");
}

TEST_F(DlpEnforceTask, AnEnabledPolicyStartsOnlyTheServicesItAsksFor) {
  ASSERT_TRUE(enforce(json::Value{{"enabled", true}}).ok);
  EXPECT_EQ(endpoint_starts_, 0);
  EXPECT_EQ(guard_starts_, 0);
  const json::Value both = {{"enabled", true}, {"clipboard_guard", true}, {"ai_governance_enabled", true}};
  ASSERT_TRUE(enforce(both).ok);
  EXPECT_EQ(endpoint_starts_, 1);
  EXPECT_EQ(guard_starts_, 1);
}

// The worker a policy change queues runs for brings the hosts file in line by itself,
// one run after another; the service's end lets it finish what was queued.
TEST_F(DlpEnforceTask, APolicyChangeRewritesTheHostsFileOnTheWorker) {
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.blocked_cloud_domains = {"box.example"};
  apply_dlp_policy(*dlp_, policy);
  auto first = test::make_test_dlp_service(context_.get_executor(), config_.path(), root_.path());
  std::swap(first, dlp_);
  first.reset();
  EXPECT_TRUE(test::read_text_file(hosts()).contains("0.0.0.0 box.example"));

  replace_dlp_policy(*dlp_->policy, policy);
  apply_dlp_policy(*dlp_, default_dlp_policy());
  apply_dlp_policy(*dlp_, policy);
  apply_dlp_policy(*dlp_, default_dlp_policy());
  dlp_.reset();
  EXPECT_EQ(test::read_text_file(hosts()), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace tarvexo::dlp
