#include "dlp/dlp_policy.hpp"

#include <gtest/gtest.h>

namespace tarvexo::dlp {
namespace {

TEST(DlpPolicyRecord, EmptyFormsGiveTheDefaults) {
  for (const char* text : {"{}", "[]"}) {
    auto policy = parse_dlp_policy_json(text);
    ASSERT_TRUE(policy) << text;
    EXPECT_EQ(*policy, default_dlp_policy());
  }
  const DlpPolicyConfig defaults = default_dlp_policy();
  EXPECT_EQ(defaults.usb_mode, "allow");
  EXPECT_EQ(defaults.clipboard_action, "audit");
  EXPECT_EQ(defaults.browser_action, "block");
  EXPECT_EQ(defaults.ai_action, "coach");
  EXPECT_TRUE(defaults.detect_tckn && defaults.detect_iban && defaults.detect_credit_card);
  EXPECT_FALSE(defaults.detect_vkn || defaults.enabled);

  auto enabled_only = parse_dlp_policy_json("[true]");
  ASSERT_TRUE(enabled_only);
  EXPECT_TRUE(enabled_only->enabled);
  EXPECT_TRUE(enabled_only->detect_tckn);
}

TEST(DlpPolicyRecord, UnknownAndDifferentlyCasedKeysAreSkipped) {
  auto policy = parse_dlp_policy_json(R"({"Enabled":true,"note":{"a":[1]},"n":3,"z":null})");
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->enabled);
}

TEST(DlpPolicyRecord, Refusals) {
  std::string twenty_five = "[";
  for (int i = 0; i < 25; ++i) twenty_five += i == 0 ? "false" : ",false";
  twenty_five += "]";
  const std::string cases[] = {
      twenty_five,
      R"({"enabled":true,"enabled":true})",
      R"({"enabled":null})",
      R"({"enabled":1})",
      R"({"usb_mode":null})",
      R"({"usb_allowlist":"a"})",
      R"({"custom_keywords":["a",1]})",
      "null",
      R"({"note":[1,} })",
      "{} x",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_dlp_policy_json(text)) << text;
}

TEST(DlpPolicyRecord, EmbeddedSectionsTakeNullAsAbsent) {
  auto none = read_policy_dlp_section(json::Value(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto reply = parse_reply_dlp_policy(*json::parse(R"({"enabled":true})"));
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE((*reply)->enabled);
  EXPECT_FALSE(read_policy_dlp_section(*json::parse("5")));
}

TEST(DlpPolicyRecord, WrittenFormOfTheDefaultPolicy) {
  const std::string text = write_dlp_policy_json(default_dlp_policy());
  EXPECT_TRUE(text.starts_with(
      "{\n  \"enabled\": false,\n  \"usb_mode\": \"allow\",\n  \"usb_allowlist\": [],\n"));
  EXPECT_TRUE(text.ends_with("  \"extension_update_url\": \"\"\n}"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
}

TEST(DlpPolicyRecord, WriteAndReadBack) {
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.custom_regexes = {"\\d{11}", "tab\there"};
  policy.portal_url = "https://portal.example/ü";
  auto read = parse_dlp_policy_json(write_dlp_policy_json(policy));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, policy);
  EXPECT_EQ(clone_dlp_policy(policy), policy);
}

}  // namespace
}  // namespace tarvexo::dlp
