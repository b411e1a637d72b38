#include "policy/asr_rules.hpp"

#include <gtest/gtest.h>

namespace tarvexo::policy {
namespace {

std::string skipped(std::string_view mode, std::size_t count) {
  return "ASR yalnızca Windows Defender üzerinde geçerlidir (atlandı, mod: " + std::string(mode) +
         ", " + std::to_string(count) + " GUID doğrulandı).";
}

std::string refused(std::string_view mode) {
  return "Geçersiz ASR modu: '" + std::string(mode) + "' (audit, enforce, warn veya off olmalı).";
}

constexpr const char* kRuleA = "d4f940ab-401b-4efc-aadc-ad5f3c50688a";
constexpr const char* kRuleB = "3b576869-a4ec-4529-8536-b80a7769e899";

TEST(AsrRules, Modes) {
  EXPECT_EQ(apply_asr_rules(" AUDIT ", {}), (ActionResult{true, skipped(" AUDIT ", 10)}));
  EXPECT_EQ(apply_asr_rules("block", {}), (ActionResult{false, refused("block")}));
  EXPECT_EQ(apply_asr_rules("", {}), (ActionResult{false, refused("")}));
  for (const char* mode : {"6", "Enabled", "DISABLED", "off", "0", "warn"}) {
    EXPECT_TRUE(apply_asr_rules(mode, {}).ok) << mode;
  }
  for (const char* mode : {"7", "on", "audit now"}) {
    EXPECT_FALSE(apply_asr_rules(mode, {}).ok) << mode;
  }
}

TEST(AsrRules, RuleSelection) {
  const std::string upper_a = "D4F940AB-401B-4EFC-AADC-AD5F3C50688A";
  EXPECT_EQ(apply_asr_rules("audit", {upper_a, kRuleA, kRuleB}).message, skipped("audit", 2));
  EXPECT_EQ(apply_asr_rules("audit", {std::string("{") + kRuleA + "}"}).message,
            skipped("audit", 10));
  EXPECT_EQ(apply_asr_rules("audit", {"g4f940ab-401b-4efc-aadc-ad5f3c50688a"}).message,
            skipped("audit", 10));

  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    thirty.emplace_back(id);
  }
  EXPECT_EQ(apply_asr_rules("enforce", thirty).message, skipped("enforce", 24));
}

TEST(AsrRules, Task) {
  EXPECT_EQ(run_apply_asr_task(std::nullopt), (ActionResult{true, skipped("audit", 10)}));
  EXPECT_EQ(run_apply_asr_task(*json::parse(R"({"mode":" AUDIT "})")).message,
            skipped("AUDIT", 10));
  EXPECT_EQ(
      run_apply_asr_task(*json::parse(R"({"mode":5,"rules":[")" + std::string(kRuleA) + R"(",7]})"))
          .message,
      skipped("audit", 1));
  EXPECT_EQ(run_apply_asr_task(*json::parse(R"({"mode":"  "})")).message, skipped("audit", 10));
  EXPECT_EQ(run_apply_asr_task(*json::parse(R"(["enforce"])")).message, skipped("audit", 10));
  EXPECT_FALSE(run_apply_asr_task(*json::parse(R"({"mode":"block"})")).ok);
}

}  // namespace
}  // namespace tarvexo::policy
