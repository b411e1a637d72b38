#include "delivery/metering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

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

using Running = std::set<std::string, std::less<>>;

std::vector<MeteringDelta> sorted(std::vector<MeteringDelta> deltas) {
  std::ranges::sort(deltas, {}, &MeteringDelta::process_name);
  return deltas;
}

class MeteringCountersTest : public ::testing::Test {
 protected:
  MeteringCountersTest() { take_metering_deltas(); }
  ~MeteringCountersTest() override { take_metering_deltas(); }
};

TEST_F(MeteringCountersTest, LaunchesAndActiveMinutes) {
  const Names rules{"safari", "winword.exe", "winword", "idle"};
  update_metering_counters(rules, Running{"safari", "winword"});
  update_metering_counters(rules, Running{"safari"});
  // The scan adds each ".exe" name without its suffix too; this set lacks it.
  update_metering_counters(rules, Running{"safari", "winword.exe"});
  update_metering_counters(rules, Running{});
  update_metering_counters(rules, Running{"safari"});
  EXPECT_EQ(sorted(take_metering_deltas()),
            (std::vector<MeteringDelta>{{"safari", 2, 4}, {"winword", 1, 1}, {"winword.exe", 2, 2}}));
  EXPECT_TRUE(take_metering_deltas().empty());
}

TEST_F(MeteringCountersTest, TakenCountsPutBackAreReportedAgain) {
  const Names rules{"zoom.us"};
  update_metering_counters(rules, Running{"zoom.us"});
  auto taken = take_metering_deltas();
  ASSERT_EQ(taken, (std::vector<MeteringDelta>{{"zoom.us", 1, 1}}));
  update_metering_counters(rules, Running{"zoom.us"});  // still running: one more minute
  restore_metering_deltas(taken);
  restore_metering_deltas({{"gone", 0, 3}});
  EXPECT_EQ(sorted(take_metering_deltas()),
            (std::vector<MeteringDelta>{{"gone", 0, 3}, {"zoom.us", 1, 2}}));
}

TEST_F(MeteringCountersTest, PutBackSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  restore_metering_deltas({{"busy", kMax, kMax - 1}});
  restore_metering_deltas({{"busy", 5, 5}});
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"busy", kMax, kMax}}));
}

TEST(MeteringDeltaJson, KeysSortedInTheReport) {
  EXPECT_EQ(json::dump_compact(json::to_json(MeteringDelta{"safari", 2, 7})),
            R"({"active_minutes":7,"launches":2,"process_name":"safari"})");
}

}  // namespace
}  // namespace tarvexo::delivery
