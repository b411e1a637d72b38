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

}  // namespace
}  // namespace tarvexo::dlp
