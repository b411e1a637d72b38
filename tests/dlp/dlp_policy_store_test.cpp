#include "dlp/dlp_policy_store.hpp"

#include <gtest/gtest.h>

#include "foundation/directories.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

TEST(DlpPolicyStore, ApplyingMakesThePolicyCurrentAndSavesIt) {
  test::TempDir config;
  test::ScopedEnv env;
  env.set(kConfigDirVariable, config.path().string());

  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.blocked_cloud_domains = {"files.example"};
  apply_dlp_policy(policy);
  EXPECT_EQ(snapshot_dlp_policy(), policy);

  const fs::path file = config / "dlp-policy.json";
  EXPECT_EQ(test::read_text_file(file), write_dlp_policy_json(policy));
  EXPECT_EQ(test::file_mode(file), 0600u);
}

TEST(DlpPolicyStore, NothingIsSavedThroughALink) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  save_dlp_policy_file(dir / "link", default_dlp_policy());
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(DlpPolicyStore, ASavedEnabledPolicyIsAppliedAgainAtStart) {
  test::TempDir config;
  test::ScopedEnv env;
  env.set(kConfigDirVariable, config.path().string());
  apply_dlp_policy(default_dlp_policy());

  DlpPolicyConfig saved;
  saved.enabled = true;
  saved.blocked_cloud_domains = {"drop.example"};
  test::write_text_file(config / "dlp-policy.json", write_dlp_policy_json(saved));
  load_dlp_policy_file();
  EXPECT_EQ(snapshot_dlp_policy(), saved);
}

TEST(DlpPolicyStore, ASavedFileThatIsOffOrUnusableChangesNothing) {
  test::TempDir dir;
  DlpPolicyConfig current;
  current.enabled = true;
  current.blocked_cloud_domains = {"current.example"};
  {
    test::ScopedEnv env;
    env.set(kConfigDirVariable, (dir / "current").string());
    apply_dlp_policy(current);
  }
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
    load_dlp_policy_file(c.config_dir);
    EXPECT_EQ(snapshot_dlp_policy(), current) << c.name;
  }
}

}  // namespace
}  // namespace tarvexo::dlp
