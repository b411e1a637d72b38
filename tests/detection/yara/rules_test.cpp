#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "detection/yara/conditions.hpp"
#include "detection/yara/rules.hpp"
#include "support/log_capture.hpp"
#include "yara_test_support.hpp"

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
      "$a = /x/ x", "$a = /x/ nocase i", "$a = \"k\" bogus", "$ = \"k\"", "a = \"k\"", "$a \"k\"",
      "$a = 'k'", "$a = /(/", "$a ="};
  for (const std::string& declaration : bad) {
    auto rules = parse_yara_rules("rule bad { strings: " + declaration +
                                  "\n condition: true } rule good { condition: true }");
    EXPECT_EQ(rule_names(rules), std::vector<std::string>{"good"}) << declaration;
  }
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = /x/i nocase condition: $a }").size(), 1u);
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = /x/ nocase condition: $a }").size(), 1u);
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = \"x\" condition: }").size(), 0u);
  EXPECT_EQ(parse_yara_rules("rule r { strings: $a = \"x\" }").size(), 0u);
}

// A regular expression is read as the body scan reads it wherever the text is cut
// into rules: a brace or a double quote inside it is part of the pattern, and a
// modifier word may follow it straight away. Each rule sits before a plain one, which
// must survive whatever happens to it.
TEST(YaraParse, ReadsRegularExpressionFormsAndKeepsTheRulesAfterThem) {
  struct Case {
    std::string declaration;
    std::string buffer;
    bool kept;     // the rule is read
    bool matches;  // and matches the buffer
  };
  const Case cases[] = {
      // Braces and quotes inside the pattern.
      {R"($r = /\$\{jndi:/)", "x ${jndi:ldap://a}", true, true},
      {R"($r = /ldap:\/\/a\}/)", "x ${jndi:ldap://a}", true, true},
      {R"($r = /\{\{\{/)", "{{{", true, true},
      {R"($r = /say "hi/)", R"(they say "hi there)", true, true},
      {R"($r = /"\}"/ $t = "}")", R"(a "}" b)", true, true},
      {R"($r = /a{2}"b/)", R"(xaa"b)", true, true},
      // A modifier word first, or after the flag letters.
      {"$r = /hello/ nocase", "HeLLo", true, true},
      {"$r = /hello/ fullword", "say hello!", true, true},
      {"$r = /hello/ fullword", "sayhello", true, false},
      {"$r = /hello/ ascii", "hello", true, true},
      {"$r = /hello/ wide", "hello", true, true},
      {"$r = /hello/ private", "hello", true, true},
      {"$r = /hello/ nocase fullword ascii", "a HELLO b", true, true},
      {"$r = /hello/i nocase", "HELLO", true, true},
      {"$r = /hel.o/is fullword", "HEL\no", true, true},
      // Flag letters, straight after the slash or after a space.
      {"$r = /hello/i", "HELLO", true, true},
      {"$r = /hello/ i", "HELLO", true, true},
      {"$r = /a.b/s", "a\nb", true, true},
      {"$r = /a.b/", "a\nb", true, false},
      {"$r = /^b/m", "a\nb", true, true},
      {"$r = /^b/", "a\nb", true, false},
      // Anything else still drops the rule.
      {"$r = /hello/ nocase i", "hello", false, false},
      {"$r = /hello/I", "hello", false, false},
      {"$r = /hello/ xor", "hello", false, false},
      {"$r = /hello/ base64", "hello", false, false},
      {"$r = /hello/ nocasex", "hello", false, false},
      {"$r = /hello/ fullword bogus", "hello", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    const std::string source = "rule t {\n strings: " + c.declaration +
                               "\n condition: $r\n}\nrule after { strings: $a = \"{\" condition: true }";
    const YaraRuleSet set = compile_yara_rules(source);
    EXPECT_EQ(rule_names(set.rules), c.kept ? (std::vector<std::string>{"t", "after"})
                                            : (std::vector<std::string>{"after"}));
    std::vector<std::string> want = {"after"};
    if (c.matches) want.insert(want.begin(), "t");
    EXPECT_EQ(match_yara_rules(test::yara_bytes(c.buffer), set), want);
  }
}

// Outside a string section a slash after an equals sign opens a pattern too. A
// pattern ends at the end of its line at the latest, so one left open costs only its
// own rule; an open quote still takes the rest of the text.
TEST(YaraParse, BraceMatchingKnowsQuotesAndPatterns) {
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { meta: m = \"}\" note = \"x\" condition: true }\n"
                                        "rule b { strings: $r = /}/ condition: true }\n"
                                        "rule c { strings: $r = /a\\/}/ condition: true }\n"
                                        "rule d { meta: m = /{/ condition: true }\n"
                                        "rule e { condition: true }")),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A slash that follows no equals sign is no pattern: its brace counts.
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b { strings: $t = \"x\" / } x\n"
                                        "condition: true }")),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b { strings: $r = /open {\n"
                                        "condition: $r } rule c { condition: true }")),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(rule_names(parse_yara_rules("rule a { condition: true } rule b { strings: $t = \"open {\n"
                                        "condition: $t } rule c { condition: true }")),
            (std::vector<std::string>{"a"}));
}

TEST(YaraParse, TellsWhyEachRuleWasDropped) {
  const std::string source =
      "// a comment\n"
      "/* a block\n comment */ rule good { condition: true }\n"
      "rule no_condition { strings: $a = \"x\" }\n"
      "rule { condition: true }\n"
      "rule bad_modifier {\n"
      "  strings: $a = \"x\" bogus\n"
      "  condition: $a\n"
      "}\n"
      "rule bad_flags { strings: $r = /x/ q condition: $r }\n"
      "rule bad_hex { strings: $h = { 4D 5Z } condition: $h }\n"
      "rule bad_name { strings: a = \"x\" condition: true }\n"
      "rule bad_regex { strings: $r = /(/ condition: $r }\n"
      "rule open { condition: true\n";
  const ReadYaraRules read = read_yara_rules(source);
  EXPECT_EQ(rule_names(read.rules), std::vector<std::string>{"good"});
  struct Want {
    std::string name;
    std::size_t line;
    std::string reason;
  };
  const std::vector<Want> want = {
      {"no_condition", 4, "no condition"},
      {"", 5, "no name"},
      {"bad_modifier", 6, "string $a: unreadable modifier \"bogus\""},
      {"bad_flags", 10, "string $r: unreadable flags \"q\""},
      {"bad_hex", 11, "string $h: unreadable hex string"},
      {"bad_name", 12, "unreadable string name \"a\""},
      {"bad_regex", 13, "string $r: regular expression that does not compile"},
      {"open", 14, "no closing brace; the rest of the text is not read"},
  };
  ASSERT_EQ(read.dropped.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(read.dropped[i].name, want[i].name) << i;
    EXPECT_EQ(read.dropped[i].line, want[i].line) << i;
    EXPECT_EQ(read.dropped[i].reason, want[i].reason) << i;
  }
  EXPECT_EQ(read_yara_rules("rule a { condition: true } rule b").dropped.at(0).reason,
            "the text ends in the rule's head");
  EXPECT_EQ(read_yara_rules("rule a { condition: true } rule b condition: true").dropped.at(0).reason,
            "no opening brace; the rest of the text is not read");
  EXPECT_TRUE(read_yara_rules("import \"pe\" rule a { condition: true } stray words").dropped.empty());
}

TEST(YaraParse, LogsOneWarningPerDroppedRuleOncePerText) {
  test::LogCapture log;
  const std::string source = "rule ok { condition: true }\nrule bad { strings: $r = /x/ q condition: $r }\n"
                             "rule { condition: true }\n";
  const std::string_view texts[] = {source};
  const YaraRuleSet set = compile_yara_rules(source);
  EXPECT_EQ(set.rules.size(), 1u);
  ASSERT_EQ(set.dropped.size(), 2u);
  EXPECT_TRUE(log.lines().empty()) << "compiling alone logs nothing";
  log_dropped_yara_rules(set.dropped, texts);
  log_dropped_yara_rules(set.dropped, texts);  // the same text on the next pass: no new lines
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::warn);
  EXPECT_EQ(lines[0].target, kYaraLogTarget);
  EXPECT_EQ(lines[0].message, "YARA rule bad dropped (line 2): string $r: unreadable flags \"q\"");
  EXPECT_EQ(lines[1].message, "YARA rule without a name dropped (line 3): no name");

  // A text with many broken rules gives at most kMaxDroppedRuleWarnings lines.
  std::string many;
  for (int i = 0; i < 25; ++i) many += "rule r" + std::to_string(i) + " { strings: $a = \"\" condition: $a }\n";
  test::LogCapture many_log;
  const ReadYaraRules read = read_yara_rules(many);
  EXPECT_TRUE(read.rules.empty());
  const std::string_view many_texts[] = {many};
  log_dropped_yara_rules(read.dropped, many_texts);
  const auto many_lines = many_log.lines();
  ASSERT_EQ(many_lines.size(), kMaxDroppedRuleWarnings);
  EXPECT_EQ(many_lines.back().message, "YARA rule r19 dropped (line 20): string $a: empty text; 5 more rules dropped");
}

// What the warnings quote from the rule text stays short and on one line.
TEST(YaraParse, QuotesRuleTextShortAndOnOneLine) {
  const auto read = read_yara_rules("rule r { strings: $a = \"x\" " + std::string(100, 'w') +
                                    " condition: $a } rule s { strings: $a\x01\tb = 'k' condition: $a }");
  ASSERT_EQ(read.dropped.size(), 2u);
  EXPECT_EQ(read.dropped[0].reason, "string $a: unreadable modifier \"" + std::string(40, 'w') + "...\"");
  EXPECT_EQ(read.dropped[1].reason, "string $a??b: value is not a text, hex string or regular expression");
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
