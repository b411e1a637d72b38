#include "detection/canary.hpp"

#include <gtest/gtest.h>

#include <set>

#include "foundation/machine_settings.hpp"
#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class Canary : public ::testing::Test {
 protected:
  fs::path sys(std::string_view absolute) const { return platform::system_path(absolute); }
  test::TempSystemRoot root_;
};

TEST_F(Canary, BuiltInDirectoriesAndHomeGuards) {
  fs::create_directories(sys("/var/tmp"));
  for (const char* home : {"zoe", "Shared", ".hidden", "amy", "SHARED"}) {
    fs::create_directories(sys("/Users") / home);
  }
  test::write_text_file(sys("/Users/notes.txt"), "not a home");

  CanaryGuard guard = init_canary_guard();
  EXPECT_TRUE(guard.enabled);
  EXPECT_FALSE(guard.active) << "no decoys are planted yet";
  EXPECT_EQ(guard.base_dirs,
            (Paths{sys("/etc/tarvexo/canary"), sys("/var/tmp/.tarvexo_canary"),
                   sys("/Users/amy/.tarvexo_guard"), sys("/Users/zoe/.tarvexo_guard")}));
  EXPECT_EQ(guard.dirs, guard.base_dirs);
}

TEST_F(Canary, AtMostSixHomesAndNoVarTmpDirectoryWithoutVarTmp) {
  for (int i = 0; i < 8; ++i) fs::create_directories(sys("/Users") / ("user" + std::to_string(i)));
  CanaryGuard guard = init_canary_guard();
  ASSERT_EQ(guard.base_dirs.size(), 7u);
  EXPECT_EQ(guard.base_dirs.back(), sys("/Users/user5/.tarvexo_guard"));
}

TEST_F(Canary, SwitchedOffByTheMachineSetting) {
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "1"}}));
  EXPECT_FALSE(init_canary_guard().enabled);
  ASSERT_TRUE(write_machine_settings({{machine_setting::canary_disabled, "true"}}));
  EXPECT_TRUE(init_canary_guard().enabled);
}

TEST_F(Canary, PolicyDirectoriesJoinTheBuiltInOnesInPathOrder) {
  CanaryGuard guard = init_canary_guard();
  const std::string longest = "/" + std::string(219, 'a');
  std::vector<std::string> entries = {"  /data  ", "/a..b", longest, longest + "b",
                                      "",          "/data", "/alpha"};
  setup_canary_dirs(guard, entries, true);
  EXPECT_TRUE(guard.auto_isolate);
  const std::set<fs::path> expected = {fs::path(longest) / ".tarvexo_canary",
                                       "/alpha/.tarvexo_canary", "/data/.tarvexo_canary",
                                       sys("/etc/tarvexo/canary")};
  EXPECT_EQ(guard.dirs, Paths(expected.begin(), expected.end()));

  std::vector<std::string> sixteen(15, "..");
  sixteen.push_back("/late");
  setup_canary_dirs(guard, sixteen, false);
  EXPECT_FALSE(guard.auto_isolate);
  EXPECT_EQ(guard.dirs, guard.base_dirs) << "the 16th entry is not looked at";
  EXPECT_EQ(clone_canary_guard_state(guard), guard);
}

}  // namespace
}  // namespace tarvexo::detection
