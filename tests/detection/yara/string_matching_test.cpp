#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detection/yara/rules.hpp"
#include "detection/yara/string_matching.hpp"
#include "yara_test_support.hpp"

namespace tarvexo::detection::yara {
namespace {

using test::yara_bytes;

std::vector<std::uint64_t> offsets(const std::vector<StringMatch>& matches) {
  std::vector<std::uint64_t> out;
  for (const auto& m : matches) out.push_back(m.offset);
  return out;
}

YaraString text_string(std::string bytes, void (*adjust)(TextPattern&) = nullptr) {
  TextPattern text;
  text.bytes = std::move(bytes);
  text.ascii = true;
  if (adjust) adjust(text);
  return {"$s", text};
}

YaraString declared(std::string_view declaration) {
  auto rules = parse_yara_rules("rule r { strings: " + std::string(declaration) + "\ncondition: true }");
  EXPECT_EQ(rules.size(), 1u) << declaration;
  if (rules.empty() || rules[0].strings.empty()) return {};
  return rules[0].strings[0];
}

TEST(YaraTextMatch, FindsEveryOccurrence) {
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes("aaaa"), text_string("aa"))),
            (std::vector<std::uint64_t>{0, 1, 2}));
  auto nocase = [](TextPattern& t) { t.nocase = true; };
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes("abc ABC aBd"), text_string("AbC", nocase))),
            (std::vector<std::uint64_t>{0, 4}));
  auto fullword = [](TextPattern& t) { t.nocase = t.fullword = true; };
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes("x abc y _abc_ xabc abc1"), text_string("AbC", fullword))),
            (std::vector<std::uint64_t>{2, 9}));
}

TEST(YaraTextMatch, MergesAsciiAndWideForms) {
  auto both = [](TextPattern& t) { t.wide = true; };
  std::string buffer = std::string("a\0b\0", 4) + "ab" + std::string("a\0b\0", 4);
  auto matches = collect_string_matches(yara_bytes(buffer), text_string("ab", both));
  EXPECT_EQ(matches, (std::vector<StringMatch>{{0, 4}, {4, 2}, {6, 4}}));
}

TEST(YaraTextMatch, CapsAtFiveHundredTwelve) {
  std::string buffer;
  for (int i = 0; i < 600; ++i) buffer += "xy ";
  auto matches = collect_string_matches(yara_bytes(buffer), text_string("xy"));
  ASSERT_EQ(matches.size(), kMaxMatchesPerString);
  EXPECT_EQ(matches.back().offset, 511u * 3);
}

TEST(YaraTextMatch, XorKeysAndRanges) {
  std::string plain = "secret";
  std::string keyed;
  for (char c : plain) keyed += static_cast<char>(c ^ 0x21);
  std::string buffer = plain + "|" + keyed;
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes(buffer), declared("$a = \"secret\" xor"))),
            (std::vector<std::uint64_t>{0, 7}));
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes(buffer), declared("$a = \"secret\" xor(1-255)"))),
            (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes(buffer), declared("$a = \"secret\" xor(0x22-0x30)"))),
            (std::vector<std::uint64_t>{}));
  // nocase tries the key of the first letter's lower and upper case.
  std::string upper_keyed;
  for (char c : std::string("SeCret")) upper_keyed += static_cast<char>(c ^ 0x05);
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes(upper_keyed), declared("$a = \"secret\" xor nocase"))),
            (std::vector<std::uint64_t>{0}));
}

TEST(YaraTextMatch, Base64Forms) {
  EXPECT_EQ(base64_search_forms("abc"), (std::vector<std::string>{"YWJj", "FiY", "hYm"}));
  EXPECT_EQ(base64_search_forms("a"), (std::vector<std::string>{"Y", "h"}));
  EXPECT_EQ(widen_bytes("ab"), std::string("a\0b\0", 4));
  // "This program" inside a longer Base64 text, at each alignment.
  for (std::string text : {"VGhpcyBwcm9ncmFt", "xVGhpcyBwcm9ncmFtx", "QVRoaXMgcHJvZ3JhbQ", "QUFUaGlzIHByb2dyYW0"}) {
    EXPECT_FALSE(collect_string_matches(yara_bytes(text), declared("$a = \"This program\" base64")).empty())
        << text;
  }
  // A Base64 string is not searched in its plain form.
  EXPECT_TRUE(collect_string_matches(yara_bytes("This program"), declared("$a = \"This program\" base64")).empty());
}

TEST(YaraHexStringMatch, SingleJumpMatchesEverywhere) {
  auto matches = collect_string_matches(yara_bytes(std::string(700, 'q')), declared("$a = { [0] }"));
  ASSERT_EQ(matches.size(), kMaxMatchesPerString);
  EXPECT_EQ(matches.front(), (StringMatch{0, 1}));
  EXPECT_EQ(matches.back(), (StringMatch{511, 1}));
  EXPECT_TRUE(collect_string_matches({}, declared("$a = { [0] }")).empty());
}

TEST(YaraHexStringMatch, StringBudgetEndsAPathologicalString) {
  // Every start offset spends the whole per-start budget; the string's budget ends
  // the search long before the last offset.
  YaraString pathological = declared("$a = { 00 [0-256] [0-256] [0-256] FF }");
  std::string buffer(1 << 20, '\0');
  buffer[700] = '\xFF';
  StringSearchBudget budget{.hex_steps = 10 * kHexStepsPerStart + 7, .xor_comparisons = 0, .deadline = {}, .ran_out = false, .out_of_time = false};
  // Starts near the byte reach it quickly; 0 to 9 spend the whole budget first.
  EXPECT_TRUE(collect_string_matches(yara_bytes(buffer), pathological, budget).empty());
  EXPECT_EQ(budget.hex_steps, 0u);
  budget.hex_steps = kHexStepsPerString;
  auto matches = collect_string_matches(yara_bytes(buffer.substr(600, 120)), pathological, budget);
  ASSERT_EQ(matches.size(), 100u);
  EXPECT_EQ(matches.back(), (StringMatch{99, 2}));
}

TEST(YaraRegexMatch, RecordsNonEmptyMatchesOnBytes) {
  std::string buffer = std::string("\xFF\xFE", 2) + "abbbc x ABC" + std::string("\x00", 1) + "abc_";
  EXPECT_EQ(collect_string_matches(yara_bytes(buffer), declared("$a = /ab+c/")),
            (std::vector<StringMatch>{{2, 5}, {14, 3}}));
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes(buffer), declared("$a = /abc/i fullword"))),
            (std::vector<std::uint64_t>{10, 14}));
  EXPECT_EQ(collect_string_matches(yara_bytes(buffer), declared("$a = /\\xFF\\xFE/")),
            (std::vector<StringMatch>{{0, 2}}));
  EXPECT_EQ(collect_string_matches(yara_bytes(buffer), declared("$a = /x*/")), (std::vector<StringMatch>{{8, 1}}));
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes("a\nb"), declared("$a = /^b/m"))),
            (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(offsets(collect_string_matches(yara_bytes("a\nb"), declared("$a = /a.b/s"))),
            (std::vector<std::uint64_t>{0}));
}

TEST(YaraRawIoc, MatchesTermsAndAlternatives) {
  std::string buffer = std::string("MZ\x90\x00 ", 5) + "xx THIS Program yy \xC3\xA9";
  struct Case {
    std::string ioc;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"hex:4D5A & This program", true},
                                         {"hex:4D 5A90 & \"this\"", true},
                                         {"hex:4D5B", false},
                                         {"hex:4D", false},
                                         {"nothing || program", true},
                                         {"\"\" | nothing", false},
                                         {"&&& | program", true},
                                         {"\xC3\xA9", true},
                                         {"missing & program", false},
                                         {"hex:4d5a", true}}) {
    EXPECT_EQ(match_raw_ioc_string(yara_bytes(buffer), c.ioc), c.expected) << c.ioc;
  }
  EXPECT_TRUE(match_raw_ioc_string(yara_bytes("see hex:4d here"), "hex:4D"));
}

// Plain direct scans, kept as the reference for the linear searches.
void direct_text_scan(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase, bool fullword,
                      std::vector<StringMatch>& out) {
  auto fold = [](std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b; };
  auto word = [](std::uint8_t b) { return std::isalnum(b) != 0; };
  if (needle.empty() || needle.size() > buffer.size()) return;
  for (std::size_t i = 0; i + needle.size() <= buffer.size(); ++i) {
    bool equal = true;
    for (std::size_t j = 0; j < needle.size() && equal; ++j) {
      auto a = buffer[i + j];
      auto b = static_cast<std::uint8_t>(needle[j]);
      equal = nocase ? fold(a) == fold(b) : a == b;
    }
    if (!equal) continue;
    if (fullword && ((i > 0 && word(buffer[i - 1])) ||
                     (i + needle.size() < buffer.size() && word(buffer[i + needle.size()])))) {
      continue;
    }
    out.push_back({i, needle.size()});
    if (out.size() >= kMaxMatchesPerString) return;
  }
}

void direct_xor_scan(std::span<const std::uint8_t> buffer, std::string_view needle, bool nocase, bool fullword,
                     std::pair<std::uint8_t, std::uint8_t> keys, std::vector<StringMatch>& out) {
  auto fold = [](std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b; };
  auto word = [](std::uint8_t b) { return std::isalnum(b) != 0; };
  if (needle.empty() || needle.size() > buffer.size()) return;
  auto n = [&](std::size_t j) { return static_cast<std::uint8_t>(needle[j]); };
  auto fits = [&](std::size_t i, std::uint8_t k) {
    if (k < keys.first || k > keys.second) return false;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      auto b = static_cast<std::uint8_t>(buffer[i + j] ^ k);
      if (nocase ? fold(b) != fold(n(j)) : b != n(j)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i + needle.size() <= buffer.size(); ++i) {
    bool found;
    if (!nocase) {
      found = fits(i, buffer[i] ^ n(0));
    } else {
      std::uint8_t upper = (n(0) >= 'a' && n(0) <= 'z') ? static_cast<std::uint8_t>(n(0) & ~0x20) : n(0);
      found = fits(i, buffer[i] ^ fold(n(0))) || fits(i, buffer[i] ^ upper);
    }
    if (!found) continue;
    if (fullword && ((i > 0 && word(buffer[i - 1])) ||
                     (i + needle.size() < buffer.size() && word(buffer[i + needle.size()])))) {
      continue;
    }
    out.push_back({i, needle.size()});
    if (out.size() >= kMaxMatchesPerString) return;
  }
}

std::string random_text(std::mt19937& random, std::size_t length, std::string_view alphabet) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

TEST(YaraTextMatch, AgreesWithTheDirectScan) {
  std::mt19937 random(2026);
  const std::string alphabet = std::string("aAbB _1\x00\x20\x41\x61", 12);
  for (int round = 0; round < 4000; ++round) {
    std::string buffer = random_text(random, random() % (round % 10 == 0 ? 3000 : 60), alphabet);
    std::string needle = random_text(random, 1 + random() % 4, alphabet);
    bool nocase = random() % 2;
    bool fullword = random() % 2;
    // Lists already partly filled by an earlier form of the same string.
    std::size_t prefilled = random() % 4 == 0 ? 500 + random() % 20 : 0;
    std::vector<StringMatch> got(prefilled, StringMatch{0, 1});
    std::vector<StringMatch> want = got;
    find_text_matches(yara_bytes(buffer), needle, nocase, fullword, got);
    direct_text_scan(yara_bytes(buffer), needle, nocase, fullword, want);
    ASSERT_EQ(got, want) << "round " << round;
    auto keys = std::pair<std::uint8_t, std::uint8_t>(random() % 128, 128 + random() % 128);
    std::vector<StringMatch> got_xor(prefilled, StringMatch{0, 1});
    std::vector<StringMatch> want_xor = got_xor;
    StringSearchBudget budget;
    find_xor_matches(yara_bytes(buffer), needle, nocase, fullword, keys, got_xor, budget);
    direct_xor_scan(yara_bytes(buffer), needle, nocase, fullword, keys, want_xor);
    ASSERT_EQ(got_xor, want_xor) << "round " << round;
  }
}

TEST(YaraTextMatch, LinearOnPeriodicText) {
  // A long needle that almost matches everywhere would cost length x needle in a
  // direct scan; fullword keeps every occurrence out of the list.
  std::string buffer(1 << 22, 'a');
  std::string needle(1 << 16, 'a');
  std::vector<StringMatch> matches;
  find_text_matches(yara_bytes(buffer), needle, true, true, matches);
  EXPECT_TRUE(matches.empty());
}

TEST(YaraTextMatch, XorBudgetEndsAPathologicalNeedle) {
  std::string buffer(1 << 14, 'a');
  buffer += "b";
  std::string needle = std::string(1 << 10, 'a') + "b";
  std::vector<StringMatch> matches;
  StringSearchBudget budget{.hex_steps = 0, .xor_comparisons = 1 << 18, .deadline = {}, .ran_out = false, .out_of_time = false};
  find_xor_matches(yara_bytes(buffer), needle, false, false, {0, 255}, matches, budget);
  EXPECT_TRUE(matches.empty());  // the one match lies beyond what the budget reaches
  EXPECT_EQ(budget.xor_comparisons, 0u);
  budget.xor_comparisons = kXorComparisonsPerString;
  find_xor_matches(yara_bytes(buffer), needle, false, false, {0, 255}, matches, budget);
  EXPECT_EQ(matches, (std::vector<StringMatch>{{(1 << 14) - (1 << 10), needle.size()}}));
}

}  // namespace
}  // namespace tarvexo::detection::yara
