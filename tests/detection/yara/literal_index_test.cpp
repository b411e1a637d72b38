// The one-pass atom search must give every string exactly the list its own scan
// gives: the same entries, the same order, the same 512 cut across several forms,
// whichever window of the string serves as its atom and wherever it lies.

#include <gtest/gtest.h>

#include <random>
#include <set>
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
      $tail = { ?? ?? 5A 90 }
      $spread = { 4D 5A [0-2] 90 00 ( 00 | 01 ) }
      $xor = "abc" xor
      $xorlong = "evil" xor(0-0x30) ascii wide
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
        // Too short for an atom of xor steps: it keeps its own scan.
        EXPECT_EQ(string.name, "$xor");
        continue;
      }
      StringSearchBudget budget;
      const auto listed = literal_string_matches(*index, hits, yara_bytes(buffer), string, 0, i, budget);
      EXPECT_EQ(listed.value_or(direct), direct);
    }
  }
}


// Every string of `source` over every buffer: the index's list equals the string's
// own scan. Returns the names of the strings the index covered.
std::set<std::string> expect_own_scan_lists(std::string_view source, const std::vector<std::string>& buffers) {
  const auto rules = parse_yara_rules(source);
  EXPECT_FALSE(rules.empty()) << source;
  const auto index = build_literal_index(rules);
  std::set<std::string> covered;
  for (const std::string& buffer : buffers) {
    const LiteralHits hits = find_literal_hits(*index, yara_bytes(buffer));
    for (std::size_t r = 0; r < rules.size(); ++r) {
      for (std::size_t i = 0; i < rules[r].strings.size(); ++i) {
        const YaraString& string = rules[r].strings[i];
        if (!literal_index_covers(*index, r, i)) continue;
        covered.insert(string.name);
        SCOPED_TRACE(string.name + " over " + std::to_string(buffer.size()) + " bytes");
        StringSearchBudget direct_budget;
        StringSearchBudget budget;
        const auto direct = collect_string_matches(yara_bytes(buffer), string, direct_budget);
        EXPECT_EQ(literal_string_matches(*index, hits, yara_bytes(buffer), string, r, i, budget).value_or(direct),
                  direct);
      }
    }
  }
  return covered;
}

std::string xored(std::string_view text, std::uint8_t key) {
  std::string out;
  for (char c : text) out += static_cast<char>(c ^ key);
  return out;
}

// Atoms chosen inside the form (not at its start) must still find matches that
// begin at the buffer's first byte or end at its last, and nothing that would start
// before the buffer or run past it.
TEST(YaraLiteralIndex, FindsMatchesAtBothEndsOfTheBuffer) {
  const std::string source = R"(rule r { strings:
      $text = "zz#Q!k"
      $nocase = "zz#q!K" nocase
      $wide = "#Q!k" wide
      $xor = "zz#Q!k" xor(1-255)
      $xorwide = "#Q!k" xor wide
      $hex = { 7A 7A 23 51 21 6B }
      $hexlate = { ?? [1-2] 23 51 21 }
    condition: any of them })";
  const std::string form = "zz#Q!k";
  const std::string wide = std::string("#\0Q\0!\0k\0", 8);
  std::vector<std::string> buffers;
  for (const std::string& piece : {form, std::string("ZZ#q!K"), wide, xored(form, 0x41), xored(wide, 0x07)}) {
    buffers.push_back(piece);                      // exactly the form
    buffers.push_back(piece + "..");               // at the first byte
    buffers.push_back(".." + piece);               // ending at the last byte
    buffers.push_back(piece.substr(1));            // atom there, start cut off
    buffers.push_back(piece.substr(0, piece.size() - 1));  // end cut off
    buffers.push_back(piece + piece.substr(2) + piece);    // overlapping and repeated
  }
  const auto covered = expect_own_scan_lists(source, buffers);
  EXPECT_EQ(covered, (std::set<std::string>{"$text", "$nocase", "$wide", "$xor", "$xorwide", "$hex", "$hexlate"}));
}

// Forms whose atoms overlap, repeat inside the form, are suffixes of one another or
// are shared by several strings each keep their own places.
TEST(YaraLiteralIndex, KeepsOverlappingAndSharedAtomsApart) {
  const std::string source = R"(rule r { strings:
      $a = "abab"
      $b = "ababab"
      $c = "bab"
      $d = "BABA" nocase
      $e = "abab" fullword
      $f = "ab"
      $g = { 61 62 61 62 }
      $h = { 62 ( 61 | 41 ) 62 61 }
    condition: any of them }
    rule s { strings: $a = "abab" wide $b = "abab" nocase ascii wide condition: any of them })";
  std::vector<std::string> buffers = {"abababababab", "ab ab abab ababX", "AbAbAbAb", std::string("a\0b\0a\0b\0a\0b\0", 12)};
  std::string many;
  for (int i = 0; i < 700; ++i) many += (i % 3 == 0) ? "abab " : "ab";
  buffers.push_back(many);  // past the 512 cut for most strings
  const auto covered = expect_own_scan_lists(source, buffers);
  EXPECT_EQ(covered.size(), 8u);
}

// Random strings of every kind over random buffers drawn from a small alphabet, so
// that atoms, near misses and key collisions are frequent.
TEST(YaraLiteralIndex, AgreesWithTheOwnScanOnRandomStringsAndBuffers) {
  std::mt19937 random(5353);
  const std::string alphabet = std::string("abAB\0\x01 zZ", 9);
  auto pick = [&](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  auto quoted = [](const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
    return out;
  };
  const char* const modifiers[] = {"", "nocase", "wide", "ascii wide", "fullword", "nocase wide fullword",
                                   "xor", "xor(1-40)", "xor(0x20)", "xor wide ascii", "base64", "base64 base64wide"};
  std::set<std::string> all_covered;
  for (int round = 0; round < 30; ++round) {
    std::string source = "rule r { strings:\n";
    std::vector<std::string> planted;
    for (int n = 0; n < 12; ++n) {
      const std::string bytes = pick(1 + random() % 7);
      const char* modifier = modifiers[random() % std::size(modifiers)];
      source += "$t" + std::to_string(n) + " = \"" + quoted(bytes) + "\" " + modifier + "\n";
      planted.push_back(xored(bytes, static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 48 : 0)));
    }
    source += "$h0 = { 61 ?? 62 [0-3] 41 42 }\n$h1 = { ( 61 | 41 62 ) 20 7A 5A }\n$h2 = { 62 [2] 00 01 }\n";
    source += "$r0 = /ab+A[Zz]/\n$r1 = /zZ{2}b/i\ncondition: any of them }";
    std::vector<std::string> buffers;
    for (int b = 0; b < 4; ++b) {
      std::string buffer = pick(random() % 600);
      for (const std::string& piece : planted) {
        if (random() % 2 == 0) buffer.insert(random() % (buffer.size() + 1), piece);
      }
      buffers.push_back(buffer);
    }
    SCOPED_TRACE(source);
    for (const std::string& name : expect_own_scan_lists(source, buffers)) all_covered.insert(name);
  }
  for (const char* name : {"$h0", "$h1", "$h2", "$r0", "$r1"}) EXPECT_TRUE(all_covered.contains(name)) << name;
}

// With atoms over nearly every byte value the rows keep all 256 columns; with few,
// bytes no atom holds share one. Either way, over buffers long enough for two lanes.
TEST(YaraLiteralIndex, AgreesWithTheOwnScanOverNarrowAndFullAlphabets) {
  std::string full;
  for (int rule = 0; rule < 2; ++rule) {
    full += "rule r" + std::to_string(rule) + " { strings: ";
    for (int n = 0; n < 64; ++n) {
      char pair[32];
      const int first = rule * 128 + n * 2;
      std::snprintf(pair, sizeof pair, "{ %02X %02X }", first, first + 1);
      full += "$h" + std::to_string(n) + " = " + pair + " ";
    }
    full += "condition: any of them }\n";
  }
  std::mt19937 random(256);
  std::string buffer;
  for (int i = 0; i < 9000; ++i) buffer += static_cast<char>(random() % 256);
  std::string pairs;
  for (int b = 0; b < 256; b += 2) pairs += std::string{static_cast<char>(b), static_cast<char>(b + 1)};
  EXPECT_EQ(expect_own_scan_lists(full, {buffer, pairs + buffer + pairs}).size(), 64u);
  EXPECT_EQ(build_literal_index(parse_yara_rules(full))->bytes.row_shift, 8u);
  const std::string narrow = R"(rule n { strings: $a = "Zq" $b = { 00 01 02 } condition: any of them })";
  EXPECT_EQ(build_literal_index(parse_yara_rules(narrow))->bytes.row_shift, 3u);  // 5 bytes and the rest
  EXPECT_EQ(expect_own_scan_lists(narrow, {buffer, "zQ Zq " + buffer + std::string("\0\1\2", 3)}).size(), 2u);
}

// Where an atom occurs so often that checking every place would cost more than the
// string's own scan, the string falls back to that scan, with the same list.
TEST(YaraLiteralIndex, FallsBackWhenPlacesCostTooMuch) {
  const std::string source = "rule r { strings: $long = \"abcd" + std::string(3000, 'x') + "\" $xor = \"abcd" +
                             std::string(80, 'x') + "\" xor condition: any of them }";
  std::string buffer;
  while (buffer.size() < 280000) buffer += "abcd" + std::string(10, 'x');
  buffer += "abcd" + std::string(3000, 'x');
  const auto rules = parse_yara_rules(source);
  ASSERT_EQ(rules.size(), 1u);
  const auto index = build_literal_index(rules);
  const LiteralHits hits = find_literal_hits(*index, yara_bytes(buffer));
  EXPECT_EQ(std::ranges::count(hits.overspent, true), 2);
  EXPECT_EQ(expect_own_scan_lists(source, {buffer}).size(), 2u);
}

// A regular expression whose needed text is absent is not run, and gives the empty
// list its own scan would; present, it runs as before.
TEST(YaraLiteralIndex, RunsARegexOnlyWhereItsNeededTextOccurs) {
  const std::string source = R"(rule r { strings:
      $key = /AKIA[0-9A-Z]{16}/
      $onion = /[a-z2-7]{16}\.onion/i
      $open = /[0-9]+/
    condition: any of them })";
  const auto rules = parse_yara_rules(source);
  const auto index = build_literal_index(rules);
  ASSERT_TRUE(index->regexes);
  const std::string without = "no keys here, only 12345";
  const LiteralHits missing = find_literal_hits(*index, yara_bytes(without));
  EXPECT_FALSE(missing.regex_may_match[static_cast<std::size_t>(index->regex_of[0][0])]);
  EXPECT_TRUE(missing.regex_may_match[static_cast<std::size_t>(index->regex_of[0][2])]);
  const auto covered = expect_own_scan_lists(
      source, {without, "x AKIAABCDEFGHIJKLMNOP y abcdefghijklmnop.ONION", "AKIA", ".onion", ""});
  EXPECT_EQ(covered.size(), 3u);
}

}  // namespace
}  // namespace tarvexo::detection::yara
