// The one-pass literal search must give every string exactly the list its own scan
// gives: the same entries, the same order, the same 512 cut across several forms.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detection/yara/literal_index.hpp"
#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"
#include "yara_test_support.hpp"

namespace tarvexo::detection::yara {
namespace {

using test::yara_bytes;

// Mixed text with the needles planted often enough to reach the 512 cut, in both
// cases, wide, Base64 and glued to letters.
std::string sample_buffer() {
  std::mt19937 random(53);
  const char* pieces[] = {"abc", "ABC", "aBc", "xabcx", " abc ", "a\0b\0c\0", "YWJj", "FiY", "hYm",
                          "evil", "EVIL", "evilevil", "\x4D\x5A\x90\x00\x03", "\x4D\x5A\x90\x01", "zz",
                          "aaaa", "QQQQ", " "};
  std::string buffer;
  while (buffer.size() < (1u << 16)) {
    std::string_view piece = pieces[random() % std::size(pieces)];
    if (piece == "a\0b\0c\0") piece = std::string_view("a\0b\0c\0", 6);
    buffer += piece;
  }
  return buffer;
}

TEST(YaraLiteralIndex, GivesEachStringTheListOfItsOwnScan) {
  const std::string source = R"(rule r { strings:
      $plain = "abc"
      $nocase = "abc" nocase
      $full = "abc" fullword
      $fullnocase = "ABC" nocase fullword
      $wide = "abc" wide
      $both = "abc" ascii wide nocase
      $b64 = "abc" base64
      $b64both = "abc" base64 base64wide
      $overlap = "aa"
      $evil = "evilevil"
      $hex = { 4D 5A 90 00 ?? }
      $hexalt = { 4D 5A 90 ( 00 | 01 ) }
      $hexjump = { 4D 5A 90 [0-3] 5A }
      $shorthex = { 4D 5A }
      $xor = "abc" xor
    condition: any of them })";
  const auto rules = parse_yara_rules(source);
  ASSERT_EQ(rules.size(), 1u);
  const auto index = build_literal_index(rules);
  const std::string text = sample_buffer();
  for (std::string_view buffer : {std::string_view(text), std::string_view(text).substr(0, 300),
                                  std::string_view(text).substr(0, 2), std::string_view()}) {
    const LiteralHits hits = find_literal_hits(*index, yara_bytes(buffer));
    for (std::size_t i = 0; i < rules[0].strings.size(); ++i) {
      const YaraString& string = rules[0].strings[i];
      SCOPED_TRACE(string.name + " over " + std::to_string(buffer.size()) + " bytes");
      StringSearchBudget direct_budget;
      const auto direct = collect_string_matches(yara_bytes(buffer), string, direct_budget);
      if (!literal_index_covers(*index, 0, i)) {
        // Short hex atoms and xor keep their own scan.
        EXPECT_TRUE(string.name == "$shorthex" || string.name == "$xor");
        continue;
      }
      StringSearchBudget budget;
      EXPECT_EQ(literal_string_matches(*index, hits, yara_bytes(buffer), string, 0, i, budget), direct);
    }
  }
}

}  // namespace
}  // namespace tarvexo::detection::yara
