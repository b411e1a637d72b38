#include "delivery/metering.hpp"

#include <gtest/gtest.h>

namespace tarvexo::delivery {
namespace {

using Names = std::vector<std::string>;

TEST(MeteringRules, KeepsUsableNamesOnceInLowerCase) {
  set_metering_rules({"Safari", "safari", "  SAFARI  ", "winword.exe", "x", std::string(65, 'a'),
                      "-bad", "has blank", "a/b", "zoom.us"});
  EXPECT_EQ(metering_rules(), (Names{"safari", "winword.exe", "zoom.us"}));
}

TEST(MeteringRules, LooksAtTheFirstFiftyEntriesOnly) {
  Names sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("app" + std::to_string(i));
  set_metering_rules(sixty);
  EXPECT_EQ(metering_rules().size(), 50u);

  Names invalid_first(50, "-");
  invalid_first.push_back("late");
  set_metering_rules(invalid_first);
  EXPECT_TRUE(metering_rules().empty());
}

}  // namespace
}  // namespace tarvexo::delivery
