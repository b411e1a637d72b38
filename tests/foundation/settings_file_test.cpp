#include "foundation/settings_file.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;

TEST(SettingsFile, RefusesAnEmptyUpdate) {
  TempDir tmp;
  EXPECT_FALSE(update_settings_file(tmp / "s.json", std::span<const SettingPair>{}));
  EXPECT_FALSE(fs::exists(tmp / "s.json"));
}

TEST(SettingsFile, CreatesMissingParentsAndAcceptsABareFileName) {
  TempDir tmp;
  ASSERT_TRUE(update_settings_file(tmp / "a/b/s.json", {{"k", "v"}}));
  EXPECT_EQ(read_settings_file_value(tmp / "a/b/s.json", "k"), "v");

  test::ScopedCurrentPath cwd(tmp.path());
  ASSERT_TRUE(update_settings_file("bare.json", {{"k", "w"}}));
  EXPECT_EQ(read_text_file(tmp / "bare.json"), "{\n  \"k\": \"w\"\n}");
}

TEST(SettingsFile, RefusesALinkedDirectoryBeforeCreatingAnything) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(update_settings_file(tmp / "link/new/s.json", {{"k", "v"}}));
  EXPECT_FALSE(fs::exists(tmp / "real/new"));
}

}  // namespace
}  // namespace tarvexo
