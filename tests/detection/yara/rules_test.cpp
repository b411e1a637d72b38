#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "detection/yara/rules.hpp"

namespace tarvexo::detection::yara {
namespace {

std::vector<std::string> rule_names(const std::vector<YaraRule>& rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules) names.push_back(rule.name);
  return names;
}

const TextPattern& text_of(const YaraRule& rule, std::size_t index) {
  return std::get<TextPattern>(rule.strings.at(index).pattern);
}

TEST(YaraCompile, SortsTextIntoTheThreeCases) {
  EXPECT_EQ(compile_yara_rules(" \n\t\u00a0").kind, YaraRuleSetKind::empty);
  auto one = compile_yara_rules("rule x { condition: true }");
  ASSERT_EQ(one.kind, YaraRuleSetKind::compiled);
  ASSERT_EQ(one.rules.size(), 1u);
  EXPECT_EQ(one.rules[0].condition, "true");
  auto raw = compile_yara_rules("  evil.exe & condition: x | rules\n");
  EXPECT_EQ(raw.kind, YaraRuleSetKind::raw_ioc);
  EXPECT_EQ(raw.raw_ioc, "evil.exe & condition: x | rules");
  auto none = compile_yara_rules("rule x { strings: $a = \"\" condition: $a }");
  EXPECT_EQ(none.kind, YaraRuleSetKind::compiled);
  EXPECT_TRUE(none.rules.empty());
}

TEST(YaraCompile, LooksForAFreeStandingRuleWord) {
  EXPECT_TRUE(looks_like_yara_source("rule a { condition: true }"));
  EXPECT_TRUE(looks_like_yara_source("x}rule\ta condition: true"));
  EXPECT_FALSE(looks_like_yara_source("rule a { condition true }"));
  EXPECT_FALSE(looks_like_yara_source("xrule a { condition: true }"));
  EXPECT_FALSE(looks_like_yara_source("condition: rule"));
  EXPECT_FALSE(looks_like_yara_source("condition: x rule\va"));  // vertical tab is not white space
  EXPECT_TRUE(looks_like_yara_source("condition: prule rule a"));
}

TEST(YaraParse, IgnoresImportsCommentsAndMeta) {
  auto rules = parse_yara_rules(
      "import \"pe\"\n"
      "// rule commented { condition: true }\n"
      "/* rule block { condition: true } */\n"
      "rule kept : tag1 tag2 {\n"
      "  meta: note = \"a } brace and // slashes\"\n"
      "  strings: $a = \"x//y\" $b = /a\\/\\/b/ // trailing\n"
      "  condition: $a or $b\n"
      "}\n"
      "rule { condition: true }\n"
      "rule after { condition: false }");
  ASSERT_EQ(rule_names(rules), (std::vector<std::string>{"kept", "after"}));
  EXPECT_EQ(rules[0].condition, "$a or $b");
  ASSERT_EQ(rules[0].strings.size(), 2u);
  EXPECT_EQ(text_of(rules[0], 0).bytes, "x//y");
  EXPECT_EQ(std::get<RegexPattern>(rules[0].strings[1].pattern).regex->pattern(), "a\\/\\/b");
}

TEST(YaraParse, ReadsHeadFlags) {
  auto rules = parse_yara_rules(
      "private global rule a { condition: true }\n"
      "global private rule b { condition: true }\n"
      "global rule c { condition: true }\n"
      "rule d { condition: true }");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(rules[0].is_private && rules[0].is_global);
  EXPECT_TRUE(rules[1].is_private && rules[1].is_global);
  EXPECT_TRUE(!rules[2].is_private && rules[2].is_global);
  EXPECT_TRUE(!rules[3].is_private && !rules[3].is_global);
}

TEST(YaraParse, StopsAtADamagedEnd) {
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b { condition: true")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b")), std::vector<std::string>{"a"});
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b condition: true")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } /* open")), std::vector<std::string>{"a"});
}

TEST(YaraParse, ReadsStringsAndModifiers) {
  auto rules = parse_yara_rules(
      "rule m { strings:\n"
      "  $a = \"one\"$b = \"two\" nocase wide\n"
      "  $c = \"t\\x41\\\"\\n\\q\\x4\" wide ascii\n"
      "  $d = \"k\" xor(1-3) $e = \"k\" xor(0x10) $f = \"k\" XOR $g = \"k\" base64 base64wide fullword\n"
      "  $h = { 4D 5A } private\n"
      "  $i = /ab+c/is wide nocase\n"
      "  $j = /x/ fullword\n"
      "condition: any of them }");
  ASSERT_EQ(rules.size(), 1u);
  const YaraRule& rule = rules[0];
  ASSERT_EQ(rule.strings.size(), 10u);
  EXPECT_EQ(text_of(rule, 0).bytes, "one");
  EXPECT_TRUE(text_of(rule, 0).ascii && !text_of(rule, 0).wide);
  EXPECT_EQ(text_of(rule, 1).bytes, "two");
  EXPECT_TRUE(text_of(rule, 1).nocase && text_of(rule, 1).wide && !text_of(rule, 1).ascii);
  EXPECT_EQ(text_of(rule, 2).bytes, "tA\"\nqx4");
  EXPECT_TRUE(text_of(rule, 2).wide && text_of(rule, 2).ascii);
  EXPECT_EQ(text_of(rule, 3).xor_range, (std::pair<std::uint8_t, std::uint8_t>{1, 3}));
  EXPECT_EQ(text_of(rule, 4).xor_range, (std::pair<std::uint8_t, std::uint8_t>{16, 16}));
  EXPECT_EQ(text_of(rule, 5).xor_range, (std::pair<std::uint8_t, std::uint8_t>{0, 255}));
  EXPECT_TRUE(text_of(rule, 6).base64 && text_of(rule, 6).base64wide && text_of(rule, 6).fullword);
  EXPECT_EQ(std::get<std::vector<HexToken>>(rule.strings[7].pattern).size(), 2u);
  const auto& regex = std::get<RegexPattern>(rule.strings[8].pattern);
  EXPECT_FALSE(regex.regex->options().case_sensitive());
  EXPECT_TRUE(regex.regex->options().dot_nl());
  EXPECT_TRUE(std::get<RegexPattern>(rule.strings[9].pattern).fullword);
}

TEST(YaraParse, DropsOnlyTheRuleWithAnUnreadableString) {
  const std::vector<std::string> bad = {
      "$a = \"k\" xor(3-1)", "$a = \"k\" xor()", "$a = \"k\" xor(1-300)", "$a = \"k\" base64(\"abc\")",
      "$a = \"\"", "$a = { 4D 5Z }", "$a = //", "$a = /open",
      "$a = /x/ x", "$a = /x/ nocase", "$a = \"k\" bogus", "$ = \"k\"", "a = \"k\"", "$a \"k\"",
      "$a = 'k'", "$a = /(/", "$a ="};
  for (const std::string& declaration : bad) {
    auto rules = parse_yara_rules("rule bad { strings: " + declaration +
                                  "\n condition: true } rule good { condition: true }");
    EXPECT_EQ(rule_names(rules), std::vector<std::string>{"good"}) << declaration;
  }
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = /x/i nocase condition: $a }").size(), 1u);
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = \"x\" condition: }").size(), 0u);
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = \"x\" }").size(), 0u);
}

TEST(YaraParse, KeepsTheFirstSixtyFourStrings) {
  std::string strings;
  for (int i = 0; i < 64; ++i) strings += "$s" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
  auto rules = parse_yara_rules("rule r { strings: " + strings + "$bad = \"\" condition: true }");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].strings.size(), kMaxStringsPerRule);
  EXPECT_EQ(rules[0].strings.back().name, "$s63");
}

TEST(YaraParse, ReadsSmallUnsignedLiterals) {
  EXPECT_EQ(parse_u8_literal(" 255 "), 255);
  EXPECT_EQ(parse_u8_literal("+7"), 7);
  EXPECT_EQ(parse_u8_literal("0x1f"), 31);
  EXPECT_EQ(parse_u8_literal("0XFF"), 255);
  for (std::string text : {"256", "0x", "0x100", "+", "-1", "", "1a"}) EXPECT_FALSE(parse_u8_literal(text)) << text;
}

TEST(YaraParse, RefusesRegexesBeyondTheProgramLimit) {
  auto rule_with = [](int blocks) {
    std::string pattern;
    for (int i = 0; i < blocks; ++i) pattern += "x{1000}";
    return "rule r { strings: $a = /" + pattern + "/ condition: $a }";
  };
  EXPECT_EQ(parse_yara_rules(rule_with(30)).size(), 1u);
  EXPECT_TRUE(parse_yara_rules(rule_with(34)).empty());
}

}  // namespace
}  // namespace tarvexo::detection::yara
