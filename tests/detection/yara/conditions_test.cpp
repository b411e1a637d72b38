#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "detection/yara/conditions.hpp"
#include "detection/yara/literal_index.hpp"
#include "detection/yara/rules.hpp"
#include "support/log_capture.hpp"
#include "yara_test_support.hpp"

namespace tarvexo::detection::yara {
namespace {

using test::yara_bytes;

// "mark" under the xor key 1.
std::string xored_mark() { return "l`sj"; }

std::vector<std::string> matching(std::string_view source, std::string_view buffer) {
  auto rules = parse_yara_rules(source);
  return match_yara_rules(yara_bytes(buffer), rules);
}

// Whether one rule with the given strings and condition matches the buffer.
bool holds(std::string_view strings, std::string_view condition, std::string_view buffer) {
  std::string source = "rule t { strings: " + std::string(strings) + "\ncondition: " + std::string(condition) + "\n}";
  auto rules = parse_yara_rules(source);
  EXPECT_EQ(rules.size(), 1u) << source;
  return !match_yara_rules(yara_bytes(buffer), rules).empty();
}

TEST(YaraConditionTokens, ReadsEveryKind) {
  using K = ConditionTokenKind;
  auto tokens = tokenize_condition("(#a1 >= 2KB) AND @b[1] != !c Or not $d* .. 0x1F, pe.Machine 21 \v\"$");
  std::vector<ConditionToken> expected = {
      {K::lparen, "", 0},          {K::string_count, "$a1", 0}, {K::op, ">=", 0},
      {K::number, "", 2048},       {K::rparen, "", 0},          {K::and_word, "", 0},
      {K::string_offset, "$b", 0}, {K::number, "", 1},          {K::op, "!=", 0},
      {K::string_length, "$c", 0}, {K::or_word, "", 0},         {K::not_word, "", 0},
      {K::string_ref, "$d*", 0},   {K::range, "", 0},           {K::number, "", 31},
      {K::comma, "", 0},           {K::ident, "pe", 0},         {K::dot, "", 0},
      {K::ident, "machine", 0},    {K::number, "", 21},         {K::string_ref, "$", 0}};
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(tokenize_condition("123456789012345678901")[0].number, 0u);
  EXPECT_EQ(tokenize_condition("2MB")[0].number, 2u * 1048576);
  EXPECT_EQ(tokenize_condition("99999999999999999MB")[0].number, UINT64_MAX);
  EXPECT_EQ(tokenize_condition("0x10kb").size(), 2u);  // hex literals take no suffix
}

TEST(YaraConditions, CountsOffsetsAndLengths) {
  const std::string strings = "$a = \"ab\" $b = \"zz\"";
  std::string buffer(60, '.');
  buffer.replace(10, 3, "abc");
  buffer.replace(50, 2, "ab");
  for (std::string condition : {"#a == 2", "#a > 1", "#a", "1 of ($a)", "@a == 10", "$a at 50", "$a in (11..50)",
                                "!a == 2", "Filesize > 0x3b", "filesize == 60", "not $b", "#b == 0", "all of ($a*)",
                                "none of ($b)", "$a* and not $b*", "uint8(10) == 0x61", "uint16be(10) == 0x6162",
                                "uint16(10) == 0x6261", "uint32(10) == 0x2E636261", "AND_x or $a",
                                "uint8(100000000000000000000) == 0x2E"}) {
    EXPECT_TRUE(holds(strings, condition, buffer)) << condition;
  }
  for (std::string condition : {"2 of ($a)", "$a in (11..49)", "$a at 11", "@b == 0", "!b", "$b", "all of them",
                                "$c", "#a < 2", "uint32(57) > 0", "filesize < 1kb and $b", "( ) ,", "$a at",
                                "$a in 10..50"}) {
    EXPECT_FALSE(holds(strings, condition, buffer)) << condition;
  }
  EXPECT_TRUE(holds(strings, "not not not", buffer));  // a lone not at the very end
  EXPECT_TRUE(holds(strings, "Filesize < 1kb", buffer));
  EXPECT_TRUE(holds(strings, "$a $b", buffer));  // text after a complete expression is ignored
  EXPECT_TRUE(holds("$s = \"x\"", "filesize == 2KB", std::string(2048, 'x')));
}

TEST(YaraConditions, StringSets) {
  const std::string strings = "$a1 = \"one\" $a2 = \"two\" $b = \"three\"";
  EXPECT_TRUE(holds(strings, "all of ($a*, $b, $c)", "one two three"));
  EXPECT_FALSE(holds(strings, "all of ($a*, $b)", "one three"));
  EXPECT_TRUE(holds(strings, "2 of them", "one three"));
  EXPECT_TRUE(holds(strings, "any of ($a*)", "two"));
  EXPECT_FALSE(holds("", "all of them", "x"));
  EXPECT_TRUE(holds("", "none of them", "x"));
  EXPECT_FALSE(holds("", "any of them", "x"));
  EXPECT_FALSE(holds(strings, "any", "one"));
}

TEST(YaraConditions, FailedLeftValueStopsTheExpression) {
  EXPECT_FALSE(holds("$a = \"M\"", "uint16(0) == 0x5A4D or $a", "M"));
  EXPECT_TRUE(holds("$a = \"M\"", "$a or uint16(0) == 0x5A4D", "M"));
}

TEST(YaraConditions, RuleReferencesGlobalAndPrivateRules) {
  EXPECT_EQ(matching("rule Lower { condition: true } rule b { condition: LOWER and later } "
                     "rule later { condition: true } rule self { condition: self }",
                     "x"),
            (std::vector<std::string>{"Lower", "later"}));
  EXPECT_EQ(matching("private rule hidden { condition: true } rule shown { condition: hidden }", "x"),
            std::vector<std::string>{"shown"});
  EXPECT_TRUE(matching("rule a { condition: true } global rule g { condition: filesize > 5 } "
                       "rule c { condition: true }",
                       "x")
                  .empty());
  EXPECT_EQ(matching("global rule g { condition: true } rule a { condition: true }", "x"),
            (std::vector<std::string>{"g", "a"}));
  EXPECT_EQ(matching("rule d { condition: true } rule d { condition: false }", "x"), std::vector<std::string>{});
  EXPECT_EQ(matching("rule d { condition: false } rule d { condition: true }", "x"),
            (std::vector<std::string>{"d", "d"}));
}

std::string minimal_pe(std::uint16_t machine, std::uint16_t magic, std::uint32_t entry) {
  std::string pe(0x200, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = '\x80';
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  auto put = [&](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) pe[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(0x84, machine, 2);
  put(0x86, 3, 2);
  put(0x98, magic, 2);
  put(0xA8, entry, 4);
  return pe;
}

TEST(YaraConditions, PeAndElfHeaders) {
  std::string pe = minimal_pe(0x14C, 0x10B, 0x1234);
  EXPECT_TRUE(holds("", "pe.is_pe and pe.machine == 0x14C and pe.number_of_sections == 3", pe));
  EXPECT_TRUE(holds("", "pe.entry_point == 0x1234 and pe.is_elf", pe));
  EXPECT_TRUE(holds("", "pe.entry_point == 0", minimal_pe(0x8664, 0x999, 0x1234)));
  EXPECT_FALSE(holds("", "pe.machine == 1", "not a pe"));
  EXPECT_TRUE(holds("", "not pe.machine == 1", "not a pe"));
  EXPECT_FALSE(holds("", "pe.is_pe", pe.substr(0, 0x80 + 43)));
  std::string offset_past_end = pe;
  offset_past_end.replace(0x3C, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_FALSE(holds("", "pe.is_pe", offset_past_end));

  std::string elf = std::string("\x7F" "ELF\x02\x02", 6) + std::string(10, '\0') + std::string("\x00\x02\x00\x3E", 4);
  EXPECT_TRUE(holds("", "elf.is_elf and elf.type == 2 and elf.machine == 0x3E", elf));
  EXPECT_TRUE(holds("", "uint32be(0) == 0x7F454C46 and uint32(0) == 0x464C457F", elf));
  elf[5] = 1;
  EXPECT_TRUE(holds("", "elf.machine == 0x3E00 and elf.is_pe", elf));
  EXPECT_TRUE(holds("", "int8(0) == 255", "\xFF"));
}

TEST(YaraConditions, DeepNestingIsFalseAndStaysOnTheStack) {
  auto wrapped = [](std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(holds("", wrapped(kMaxConditionDepth, "(", "true", ")"), "x"));
  EXPECT_FALSE(holds("", wrapped(kMaxConditionDepth + 1, "(", "true", ")"), "x"));
  EXPECT_TRUE(holds("", wrapped(kMaxConditionDepth, "uint8(", "0", ")") + " == 0", std::string(1, '\0')));
  EXPECT_FALSE(holds("", wrapped(kMaxConditionDepth + 1, "uint8(", "0", ")") + " == 0", std::string(1, '\0')));
  bool parens = true;
  bool reads = true;
  bool nots = false;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    parens = holds("", wrapped(100000, "(", "true", ")"), "x");
    reads = holds("", wrapped(100000, "uint8(", "0", ")") + " == 0", std::string(1, '\0'));
    nots = holds("", wrapped(100001, "not ", "false", ""), "x");
  }));
  EXPECT_FALSE(parens);
  EXPECT_FALSE(reads);
  EXPECT_TRUE(nots);
}

TEST(YaraRuleSets, BufferMatchesByKind) {
  EXPECT_TRUE(yara_buffer_matches(compile_yara_rules("rule a { strings: $a = \"evil\" condition: $a }"),
                                  yara_bytes("so evil")));
  EXPECT_FALSE(yara_buffer_matches(compile_yara_rules("rule a { strings: $a = \"evil\" condition: $a }"),
                                   yara_bytes("good")));
  EXPECT_FALSE(yara_buffer_matches(compile_yara_rules("rule { condition: true }"), yara_bytes("x")));
  EXPECT_TRUE(yara_buffer_matches(compile_yara_rules("EVIL | other"), yara_bytes("so evil")));
  EXPECT_FALSE(yara_buffer_matches(compile_yara_rules("  "), yara_bytes("x")));
}

// Every string searches with its own share of steps: hostile strings that spend
// theirs end only themselves, and every other string is still searched. One warning
// a buffer names the first; a clock already past ends the buffer before its first
// string.
TEST(YaraScanBudget, EachStringSpendsOnlyItsOwnShare) {
  std::string hostile = "rule early { strings: $e = \"marker\" condition: $e }\nrule hostile { strings: ";
  for (int i = 0; i < 4; ++i) {
    hostile += "$h" + std::to_string(i) + " = { 41 [0-256] 41 [0-256] 41 [0-256] 42 } ";
  }
  hostile += "condition: any of them or #h0 == 0 }\nrule late { strings: $l = \"marker\" $x = \"mark\" xor(1-2) "
             "$j = { 6D 61 ?? 6B } condition: $l and #x == 1 and $j }";
  const auto rules = parse_yara_rules(hostile);
  ASSERT_EQ(rules.size(), 3u);
  const std::string buffer = "marker" + std::string(1 << 16, 'A') + xored_mark();

  struct Case {
    const char* what;
    StringSearchBudget budget;
    std::vector<std::string> names;
    const char* warning;  // none: no warning
  };
  const auto steady_now = std::chrono::steady_clock::now();
  Case cases[] = {
      {"steps",
       {.hex_steps = 20 * kHexStepsPerStart, .xor_comparisons = kXorComparisonsPerString, .deadline = {},
        .ran_out = false, .out_of_time = false},
       {"early", "hostile", "late"},
       "YARA scan budget spent in rule hostile (string $h0); that string keeps the matches found so far (3 more "
       "strings spent theirs)"},
      {"clock",
       {.hex_steps = kHexStepsPerString, .xor_comparisons = kXorComparisonsPerString,
        .deadline = steady_now - std::chrono::seconds(1), .ran_out = false, .out_of_time = false},
       {"hostile"},
       "YARA scan time limit reached in rule early (string $e); the buffer ends with the matches found so far"},
      {"enough", {}, {"early", "hostile", "late"}, nullptr},
  };
  // Few hex steps are needed when no start byte fits: the last case scans zeros.
  const std::string quiet = "marker" + std::string(64, '\0') + xored_mark();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    const std::string& scanned = std::string_view(c.what) == "enough" ? quiet : buffer;
    EXPECT_EQ(match_yara_rules(yara_bytes(scanned), rules, c.budget), c.names);
    EXPECT_EQ(c.budget.ran_out, c.warning != nullptr);
    EXPECT_EQ(c.budget.out_of_time, std::string_view(c.what) == "clock");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.warning ? 1u : 0u);
    if (c.warning) EXPECT_EQ(lines[0].message, c.warning);
  }
}

// A file built to exhaust one string hides no other rule: the strings the one pass
// finds come first, the costly one ends on its own share of steps, and another
// string that spends steps, searched after it, still has its own. With the buffer's
// clock, the scan ends by its share or soon after the clock passes, whatever the
// machine's speed; without a clock, the shares alone end it.
TEST(YaraScanBudget, OneCostlyStringHidesNoOtherRule) {
  const auto rules = parse_yara_rules(
      "rule costly { strings: $c = { 61 [0-100] 61 [0-100] 61 [0-100] 61 [0-100] 61 [0-100] 62 } condition: $c }\n"
      "rule text { strings: $t = \"needle\" condition: $t }\n"
      "rule regex { strings: $r = /ne+dle[0-9]+/ condition: $r }\n"
      "rule stepped { strings: $s = { 6E [1] 65 [1] 6C } condition: $s }\n");
  ASSERT_EQ(rules.size(), 4u);
  std::string buffer(8u << 20, 'a');
  buffer += "needle42";
  {
    test::LogCapture log;
    StringSearchBudget budget = buffer_search_budget();
    const auto started = std::chrono::steady_clock::now();
    const auto names = match_yara_rules(yara_bytes(buffer), rules, budget);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(std::ranges::find(names, "text") != names.end());
    EXPECT_TRUE(std::ranges::find(names, "regex") != names.end());
    EXPECT_TRUE(std::ranges::find(names, "costly") == names.end());
    EXPECT_TRUE(budget.ran_out);
    EXPECT_TRUE(log.contains(LogLevel::warn, "in rule costly (string $c)"));
    EXPECT_LT(took, kScanTimePerBuffer + std::chrono::seconds(1));
  }
  // Smaller shares than a real scan's, to keep the test short; no clock.
  test::LogCapture log;
  StringSearchBudget budget{.hex_steps = 20 * kHexStepsPerStart, .xor_comparisons = kXorComparisonsPerString,
                            .deadline = {}, .ran_out = false, .out_of_time = false};
  EXPECT_EQ(match_yara_rules(yara_bytes(buffer), rules, budget),
            (std::vector<std::string>{"text", "regex", "stepped"}));
  EXPECT_TRUE(budget.ran_out);
  EXPECT_FALSE(budget.out_of_time);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "YARA scan budget spent in rule costly (string $c); that string keeps the matches found so far");
}

// The one pass that finds every string's places checks them within the same budget:
// long strings whose atoms occur everywhere cannot hold a buffer past its clock, and
// the warning names the string being checked.
TEST(YaraScanBudget, ThePassOverTheBufferEndsWhenTheClockRunsOut) {
  std::string heavy = "rule heavy { strings: ";
  for (int i = 0; i < 64; ++i) heavy += "$s" + std::to_string(i) + " = \"abcd" + std::string(3000, 'x') + "\" ";
  heavy += "condition: any of them or #s0 == 0 }";
  const auto rules = parse_yara_rules(heavy);
  ASSERT_EQ(rules.size(), 1u);
  std::string buffer;
  while (buffer.size() < (1u << 20)) buffer += "abcd" + std::string(10, 'x');
  StringSearchBudget budget{.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  test::LogCapture log;
  EXPECT_EQ(match_yara_rules(yara_bytes(buffer), rules, budget), std::vector<std::string>{"heavy"});
  EXPECT_TRUE(budget.ran_out && budget.out_of_time);
  EXPECT_EQ(log.count(LogLevel::warn, "YARA scan time limit reached"), 1u);
  EXPECT_TRUE(log.contains(LogLevel::warn, "rule heavy (string $s"));

  // The pass itself stopped, well before the end of the buffer.
  const auto index = build_literal_index(rules);
  StringSearchBudget past{.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  const LiteralHits hits = find_literal_hits(*index, yara_bytes(buffer), past);
  EXPECT_TRUE(past.ran_out);
  ASSERT_TRUE(hits.spent_in);
  EXPECT_EQ(index->forms[*hits.spent_in].rule_index, 0u);
}

}  // namespace
}  // namespace tarvexo::detection::yara
