#include "dlp/dlp_policy_store.hpp"
#include "dlp/dlp_policy_apply.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "dlp/dlp_test_service.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

class DlpPolicyStore : public ::testing::Test {
 protected:
  std::shared_ptr<DlpService> service(const fs::path& config_dir) {
    return test::make_test_dlp_service(context_.get_executor(), config_dir, root_.path());
  }

  // Host enforcement of the applied policies writes under this root.
  test::TempSystemRoot root_;
  boost::asio::io_context context_;
};

TEST_F(DlpPolicyStore, ApplyingMakesThePolicyCurrentAndSavesIt) {
  test::TempDir config;
  auto dlp = service(config.path());

  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.blocked_cloud_domains = {"files.example"};
  apply_dlp_policy(*dlp, policy);
  EXPECT_EQ(snapshot_dlp_policy(*dlp->policy), policy);

  const fs::path file = config / "dlp-policy.json";
  EXPECT_EQ(test::read_text_file(file), write_dlp_policy_json(policy));
  EXPECT_EQ(test::file_mode(file), 0600u);
}

TEST_F(DlpPolicyStore, NothingIsSavedThroughALink) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  DlpHostFiles files;
  save_dlp_policy_file(files, dir / "link", default_dlp_policy());
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(DlpPolicyStore, ASavedEnabledPolicyIsAppliedAgainAtStart) {
  const fs::path hosts = root_.path() / "etc/hosts";
  test::write_text_file(hosts, "127.0.0.1 localhost\n");
  test::TempDir config;
  auto dlp = service(config.path());

  DlpPolicyConfig saved;
  saved.enabled = true;
  saved.blocked_cloud_domains = {"drop.example"};
  test::write_text_file(config / "dlp-policy.json", write_dlp_policy_json(saved));
  load_dlp_policy_file(*dlp);
  EXPECT_EQ(snapshot_dlp_policy(*dlp->policy), saved);
  // The service's end lets its worker finish the runs queued before it.
  dlp.reset();
  EXPECT_TRUE(test::read_text_file(hosts).contains("0.0.0.0 drop.example"));
}

TEST_F(DlpPolicyStore, ASavedFileThatIsOffOrUnusableChangesNothing) {
  test::TempDir dir;
  DlpPolicyConfig current;
  current.enabled = true;
  current.blocked_cloud_domains = {"current.example"};
  DlpPolicyConfig disabled;
  disabled.blocked_cloud_domains = {"off.example"};
  fs::create_directories(dir / "real");
  test::write_text_file(dir / "real" / "dlp-policy.json", [] {
    DlpPolicyConfig on;
    on.enabled = true;
    return write_dlp_policy_json(on);
  }());
  fs::create_directory_symlink(dir / "real", dir / "link");

  const struct {
    const char* name;
    fs::path config_dir;
    std::optional<std::string> text;
  } cases[] = {
      {"missing", dir / "missing", std::nullopt},
      {"switched off", dir / "off", write_dlp_policy_json(disabled)},
      {"not a policy", dir / "bad", "{\"enabled\":\"yes\"}"},
      {"not UTF-8", dir / "bytes", "{\"enabled\":true,\"blocked_cloud_domains\":[\"\xff\"]}"},
      {"behind a link", dir / "link", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.text) test::write_text_file(c.config_dir / "dlp-policy.json", *c.text);
    auto dlp = service(c.config_dir);
    replace_dlp_policy(*dlp->policy, current);
    load_dlp_policy_file(*dlp);
    EXPECT_EQ(snapshot_dlp_policy(*dlp->policy), current) << c.name;
  }
}

DlpPolicyConfig enabled_policy() {
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.blocked_cloud_domains = {"box.example", "drive.example"};
  policy.extension_id = std::string(32, 'a');
  return policy;
}

TEST(DlpPolicyChange, EachChangeClassSetsItsOwnFlag) {
  using Flags = std::optional<HostEnforcementFlags>;
  const Flags none;
  const Flags hosts = HostEnforcementFlags{true, false};
  const Flags extension = HostEnforcementFlags{false, true};
  const Flags both = HostEnforcementFlags{true, true};
  const struct {
    const char* name;
    bool previous_enabled;
    void (*change)(DlpPolicyConfig&);
    Flags expected;
  } cases[] = {
      {"nothing changed", true, [](DlpPolicyConfig&) {}, none},
      {"switched on", false, [](DlpPolicyConfig& p) { p.enabled = true; }, both},
      {"switched off", true, [](DlpPolicyConfig& p) { p.enabled = false; }, both},
      {"staying off, domains changed", false,
       [](DlpPolicyConfig& p) { p.blocked_cloud_domains = {"other.example"}; }, none},
      {"browser_action alone", true, [](DlpPolicyConfig& p) { p.browser_action = "audit"; }, none},
      {"detectors alone", true, [](DlpPolicyConfig& p) { p.detect_vkn = true; }, none},
      {"portal_url alone", true, [](DlpPolicyConfig& p) { p.portal_url = "https://p.example"; },
       extension},
      {"domains reordered", true,
       [](DlpPolicyConfig& p) { p.blocked_cloud_domains = {"drive.example", "box.example"}; },
       hosts},
      {"usb_mode", true, [](DlpPolicyConfig& p) { p.usb_mode = "block"; }, hosts},
      {"usb_allowlist", true, [](DlpPolicyConfig& p) { p.usb_allowlist = {"0781:5567"}; }, hosts},
      {"token", true, [](DlpPolicyConfig& p) { p.browser_dlp_token = "t"; }, extension},
      {"AI governance", true, [](DlpPolicyConfig& p) { p.ai_governance_enabled = true; },
       extension},
      {"update address", true, [](DlpPolicyConfig& p) { p.extension_update_url = "https://u"; },
       extension},
      {"identifier and domains", true,
       [](DlpPolicyConfig& p) {
         p.extension_id.clear();
         p.blocked_cloud_domains.clear();
       },
       both},
  };
  for (const auto& c : cases) {
    DlpPolicyConfig previous = enabled_policy();
    previous.enabled = c.previous_enabled;
    DlpPolicyConfig next = previous;
    c.change(next);
    EXPECT_EQ(host_enforcement_flags(previous, next), c.expected) << c.name;
  }
}

struct StartedServices {
  std::vector<std::pair<DlpPolicyConfig, HostEnforcementFlags>> host_runs;
  int endpoint_starts = 0;
  int guard_starts = 0;

  DlpPolicyApplyServices services() {
    return {.start_host_enforcement =
                [this](DlpPolicyConfig policy, HostEnforcementFlags flags) {
                  host_runs.emplace_back(std::move(policy), flags);
                },
            .start_browser_endpoint = [this] { ++endpoint_starts; },
            .start_guard_loop = [this] { ++guard_starts; }};
  }
};

TEST(DlpPolicyChange, HostEnforcementKeepsThePreviousIdentifierAndServicesStartForAnEnabledPolicy) {
  test::TempDir config;
  boost::asio::io_context context;
  auto dlp = test::make_test_dlp_service(context.get_executor(), config.path());
  StartedServices started;
  apply_dlp_policy_with(*dlp, enabled_policy(), started.services());
  ASSERT_EQ(started.host_runs.size(), 1u);
  EXPECT_EQ(started.host_runs[0].second, (HostEnforcementFlags{true, true}));
  EXPECT_EQ(started.host_runs[0].first, enabled_policy());

  DlpPolicyConfig without_id = enabled_policy();
  without_id.extension_id.clear();
  without_id.browser_dlp_enabled = true;
  without_id.clipboard_guard = true;
  apply_dlp_policy_with(*dlp, without_id, started.services());
  ASSERT_EQ(started.host_runs.size(), 2u);
  EXPECT_EQ(started.host_runs[1].second, (HostEnforcementFlags{false, true}));
  EXPECT_EQ(started.host_runs[1].first.extension_id, std::string(32, 'a'));
  EXPECT_EQ(snapshot_dlp_policy(*dlp->policy).extension_id, "");
  EXPECT_EQ(test::read_text_file(config / "dlp-policy.json"), write_dlp_policy_json(without_id));
  EXPECT_EQ(started.endpoint_starts, 1);
  EXPECT_EQ(started.guard_starts, 1);

  // The same policy again: no host run, but the services are asked to start (each
  // starts once per service by itself).
  apply_dlp_policy_with(*dlp, without_id, started.services());
  EXPECT_EQ(started.host_runs.size(), 2u);
  EXPECT_EQ(started.endpoint_starts, 2);
  EXPECT_EQ(started.guard_starts, 2);

  // Switched off: host enforcement cleans up, nothing starts.
  DlpPolicyConfig off = without_id;
  off.enabled = false;
  apply_dlp_policy_with(*dlp, off, started.services());
  ASSERT_EQ(started.host_runs.size(), 3u);
  EXPECT_EQ(started.host_runs[2].second, (HostEnforcementFlags{true, true}));
  EXPECT_EQ(started.endpoint_starts, 2);
  EXPECT_EQ(started.guard_starts, 2);
}

}  // namespace
}  // namespace tarvexo::dlp
