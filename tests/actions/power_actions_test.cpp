// Restarts and power plans, with recording fakes for shutdown and pmset.
#include <gtest/gtest.h>

#include <string>

#include "actions/power_actions.hpp"
#include "support/fake_commands.hpp"

namespace tarvexo::actions {
namespace {

TEST(RebootMessage, Cleaning) {
  EXPECT_EQ(sanitize_reboot_message(" \"$'`  $ "), kDefaultRebootMessage);
  EXPECT_EQ(sanitize_reboot_message(""), kDefaultRebootMessage);
  EXPECT_EQ(sanitize_reboot_message("Güncelleme\r\nsonrası \"yeniden\" $HOME `id`"),
            "Güncellemesonrası yeniden HOME id");
  std::string long_message;
  for (int i = 0; i < 150; ++i) long_message += "ş'";
  long_message += std::string(150, 'x');
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += "ş";
  EXPECT_EQ(sanitize_reboot_message(long_message), expected + std::string(30, 'x'));
}

TEST(PowerMinutes, Table) {
  using Kind = PowerMinutes::Kind;
  struct Case {
    json::Value value;
    Kind kind;
  };
  for (const auto& [value, kind] : std::vector<Case>{{json::Value(nullptr), Kind::absent},
                                                     {json::Value(0), Kind::minutes},
                                                     {json::Value(1440), Kind::minutes},
                                                     {json::Value(1441), Kind::too_large},
                                                     {json::Value(-1), Kind::invalid},
                                                     {json::Value(1.5), Kind::invalid},
                                                     {json::Value("10"), Kind::invalid},
                                                     {json::Value(true), Kind::invalid},
                                                     {json::Value::array(), Kind::invalid}}) {
    EXPECT_EQ(parse_power_minutes(&value).kind, kind) << value.dump();
  }
  EXPECT_EQ(parse_power_minutes(nullptr).kind, Kind::absent);
  const auto parsed = json::parse("[10.0, 1e2, 30]");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parse_power_minutes(&(*parsed)[0]).kind, Kind::invalid);
  EXPECT_EQ(parse_power_minutes(&(*parsed)[1]).kind, Kind::invalid);
  EXPECT_EQ(parse_power_minutes(&(*parsed)[2]).minutes, 30u);
}

class Power : public ::testing::Test {
 protected:
  Power() {
    fakes_.add_recorder("shutdown");
    fakes_.add_recorder("pmset");
  }
  test::FakeCommandDir fakes_;
};

TEST_F(Power, RebootDelays) {
  struct Case {
    json::Value delay;
    std::string minutes;
  };
  for (const auto& [delay, minutes] : std::vector<Case>{{json::Value(0), "1"},
                                                        {json::Value(500), "120"},
                                                        {json::Value(45), "45"},
                                                        {json::Value("30"), "15"},
                                                        {json::Value(-5), "15"},
                                                        {json::Value(nullptr), "15"}}) {
    EXPECT_EQ(prompt_reboot(json::Value{{"delay_mins", delay}, {"message", "Saat 18'de"}}),
              (ActionResult{true, minutes + " dk sonra yeniden başlatma planlandı."}));
    EXPECT_EQ(fakes_.recorded_calls("shutdown").back(), "[-r][+" + minutes + "][Saat 18de]");
  }
}

TEST_F(Power, RebootFailuresHaveTheirOwnSentences) {
  fakes_.add_recorder("shutdown", 1);
  EXPECT_EQ(prompt_reboot(std::nullopt), (ActionResult{false, "Linux yeniden başlatma planlanamadı (root gerekir)."}));
  EXPECT_EQ(cancel_reboot(std::nullopt), (ActionResult{false, "Planlı yeniden başlatma iptal edilemedi."}));
}

TEST_F(Power, PowerPlans) {
  struct Case {
    Payload payload;
    ActionResult expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {false, "Güç planı yükü eksik."}},
      {json::Value::array(), {false, "Güç profili balanced, high_performance veya power_saver olmalıdır."}},
      {json::Value{{"profile", "turbo"}}, {false, "Güç profili balanced, high_performance veya power_saver olmalıdır."}},
      {json::Value{{"profile", " Balanced "}}, {true, "macOS güç planı uygulandı (balanced)."}},
      {json::Value{{"profile", "balanced"}, {"sleep_ac_mins", 1441}},
       {false, "sleep_ac_mins en fazla 1440 dakika olabilir."}},
      {json::Value{{"profile", "balanced"}, {"sleep_battery_mins", "5"}, {"display_off_mins", 2000}},
       {false, "sleep_battery_mins geçersiz sayısal değer."}},
      {json::Value{{"profile", "power_saver"}, {"hibernate_ac_mins", -1}},
       {false, "hibernate_ac_mins geçersiz sayısal değer."}},
      {json::Value{{"profile", "power_saver"}, {"display_off_mins", nullptr}, {"sleep_battery_mins", 30}},
       {true, "macOS güç planı uygulandı (power_saver)."}},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_power_plan(c.payload), c.expected);
  EXPECT_TRUE(fakes_.recorded_calls("pmset").empty());

  EXPECT_EQ(apply_power_plan(json::Value{{"profile", "HIGH_PERFORMANCE"}, {"sleep_ac_mins", 1440}, {"display_off_mins", 0}}),
            (ActionResult{true, "macOS güç planı uygulandı (high_performance)."}));
  EXPECT_EQ(fakes_.recorded_calls("pmset"), (std::vector<std::string>{"[-c][sleep][1440][displaysleep][0]"}));

  fakes_.add_recorder("pmset", 2);
  EXPECT_EQ(apply_power_plan(json::Value{{"profile", "balanced"}, {"display_off_mins", 5}}),
            (ActionResult{false, "macOS pmset güç ayarı uygulanamadı."}));
}

}  // namespace
}  // namespace tarvexo::actions
