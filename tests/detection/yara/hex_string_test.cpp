#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "detection/yara/hex_string.hpp"
#include "detection/yara/string_matching.hpp"
#include "yara_test_support.hpp"

namespace tarvexo::detection::yara {
namespace {

using test::yara_bytes;

HexToken byte_token(std::uint8_t value, std::uint8_t mask = 0xFF, HexTokenKind kind = HexTokenKind::byte) {
  HexToken token;
  token.kind = kind;
  token.value = value;
  token.mask = mask;
  return token;
}

HexToken jump_token(std::uint16_t min, std::uint16_t max) {
  HexToken token;
  token.kind = HexTokenKind::jump;
  token.min = min;
  token.max = max;
  return token;
}

TEST(YaraHexParse, ReadsBytesWildcardsAndNegations) {
  EXPECT_EQ(parse_hex_string("4D 5A"), (std::vector{byte_token(0x4D), byte_token(0x5A)}));
  EXPECT_EQ(parse_hex_string("4D5a"), (std::vector{byte_token(0x4D), byte_token(0x5A)}));
  EXPECT_EQ(parse_hex_string("4? ?D"), (std::vector{byte_token(0x40, 0xF0), byte_token(0x0D, 0x0F)}));
  EXPECT_EQ(parse_hex_string("~00"), (std::vector{byte_token(0x00, 0xFF, HexTokenKind::not_byte)}));
  EXPECT_EQ(parse_hex_string("\t?? \r\n"), (std::vector{byte_token(0x00, 0x00)}));
}

TEST(YaraHexParse, ReadsJumpBounds) {
  struct Case {
    std::string text;
    std::uint16_t min, max;
  };
  for (const Case& c : std::vector<Case>{{"[2-4]", 2, 4},
                                         {"[-5]", 0, 5},
                                         {"[4-]", 4, 4},
                                         {"[300-900]", 256, 256},
                                         {"[]", 1, 1},
                                         {"[+]", 1, 1},
                                         {"[ 7 ]", 7, 7},
                                         {"[+3-+6]", 3, 6},
                                         {"[5-2]", 5, 5},
                                         {"[x-3]", 0, 3},
                                         {"[999]", 256, 256}}) {
    auto tokens = parse_hex_string(c.text);
    ASSERT_TRUE(tokens) << c.text;
    EXPECT_EQ(*tokens, std::vector{jump_token(c.min, c.max)}) << c.text;
  }
}

TEST(YaraHexParse, RefusesMalformedText) {
  for (std::string text : {"", "   ", "4D 5", "5Z", "4D )", "4D | 5A", "(4D", "( | 4D)", "(4D | )", "(4D 5A",
                           "[2-4", "4D ~", "4D x1", "()"}) {
    EXPECT_FALSE(parse_hex_string(text)) << text;
  }
}

TEST(YaraHexParse, GroupsNestAtMostAHundredDeep) {
  auto nested = [](std::size_t depth) { return std::string(depth, '(') + "4D" + std::string(depth, ')'); };
  EXPECT_TRUE(parse_hex_string(nested(kMaxHexGroupDepth)));
  EXPECT_FALSE(parse_hex_string(nested(kMaxHexGroupDepth + 1)));
  std::optional<std::vector<HexToken>> deep;
  ASSERT_TRUE(test::run_on_small_stack([&] { deep = parse_hex_string(nested(100000)); }));
  EXPECT_FALSE(deep);
}

struct MatchCase {
  std::string pattern;
  std::string buffer;
  std::optional<std::size_t> end;  // from position 0
};

TEST(YaraHexMatch, FollowsTheWrittenOrder) {
  const std::vector<MatchCase> cases = {
      {"4D [2-4] 00", std::string("\x4D..\x00", 4), 4},
      {"4D [2-4] 00", std::string("\x4D....\x00", 6), 6},
      {"4D [2-4] 00", std::string("\x4D.\x00", 3), std::nullopt},
      {"4D [2-4] 00", std::string("\x4D.\x00\x00\x00", 5), 4},  // shortest jump first
      {"(4D | 5A 90) 00", std::string("\x4D\x00", 2), 2},
      {"(4D | 5A 90) 00", std::string("\x5A\x90\x00", 3), 3},
      {"(4D | 5A 90) 00", std::string("\x5A\x00", 2), std::nullopt},
      {"~00", "x", 1},
      {"~00", std::string(1, '\0'), std::nullopt},
      {"~??", "x", std::nullopt},
      {"4D [2]", std::string("\x4D..", 3), 3},  // a trailing jump may end at the buffer's end
      {"4D [3]", std::string("\x4D..", 3), std::nullopt},
      // An alternative matches only in its first way: [0-1] stops at zero bytes.
      {"(4D [0-1]) 00", std::string("\x4D\x01\x00", 3), std::nullopt},
      {"4D [0-1] 00", std::string("\x4D\x01\x00", 3), 3},
      {"(4D [0-1] | 4D 01) 00", std::string("\x4D\x01\x00", 3), 3},
      {"((41 | 42) (43 | 44)) 45", "BDE", 3},
      {"4? ?D", std::string("\x4F\x1D", 2), 2},
  };
  for (const MatchCase& c : cases) {
    auto tokens = parse_hex_string(c.pattern);
    ASSERT_TRUE(tokens) << c.pattern;
    std::uint32_t steps = 0;
    EXPECT_EQ(match_hex_tokens(yara_bytes(c.buffer), 0, *tokens, steps), c.end) << c.pattern;
  }
}

TEST(YaraHexMatch, StopsAfterFiftyThousandStepsAtOneStart) {
  auto tokens = parse_hex_string("00 [0-256] [0-256] [0-256] FF");
  ASSERT_TRUE(tokens);
  std::string buffer(1000, '\0');
  buffer[700] = '\xFF';
  std::uint32_t steps = 0;
  EXPECT_FALSE(match_hex_tokens(yara_bytes(buffer), 0, *tokens, steps));
  EXPECT_EQ(steps, kHexStepsPerStart);
  steps = 0;
  EXPECT_EQ(match_hex_tokens(yara_bytes(buffer), 690, *tokens, steps), 701u);
}

// The plain recursive matcher, kept here as the reference for the matcher's
// explicit stack.
std::optional<std::size_t> reference_match(std::span<const std::uint8_t> buffer, std::size_t p,
                                           std::span<const HexToken> tokens, std::uint32_t& steps) {
  if (steps > 49999) return std::nullopt;
  ++steps;
  if (tokens.empty()) return p;
  const HexToken& token = tokens.front();
  auto rest = tokens.subspan(1);
  switch (token.kind) {
    case HexTokenKind::byte:
    case HexTokenKind::not_byte: {
      if (p >= buffer.size()) return std::nullopt;
      bool equal = (buffer[p] & token.mask) == token.value;
      if (equal != (token.kind == HexTokenKind::byte)) return std::nullopt;
      return reference_match(buffer, p + 1, rest, steps);
    }
    case HexTokenKind::jump:
      for (std::size_t k = token.min; k <= token.max; ++k) {
        if (p + k > buffer.size()) continue;
        if (auto end = reference_match(buffer, p + k, rest, steps)) return end;
      }
      return std::nullopt;
    case HexTokenKind::alternatives:
      for (const auto& alternative : token.alternatives) {
        auto alternative_end = reference_match(buffer, p, alternative, steps);
        if (!alternative_end) continue;
        if (auto end = reference_match(buffer, *alternative_end, rest, steps)) return end;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<HexToken> random_tokens(std::mt19937& random, int depth) {
  std::vector<HexToken> tokens;
  int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    switch (random() % (depth < 2 ? 5 : 4)) {
      case 0:
      case 1: tokens.push_back(byte_token(static_cast<std::uint8_t>('a' + random() % 3))); break;
      case 2: tokens.push_back(byte_token(static_cast<std::uint8_t>(random() % 2 ? 0x60 : 0), 0xF0,
                                          random() % 3 ? HexTokenKind::byte : HexTokenKind::not_byte)); break;
      case 3: {
        auto min = static_cast<std::uint16_t>(random() % 3);
        tokens.push_back(jump_token(min, static_cast<std::uint16_t>(min + random() % 4)));
        break;
      }
      default: {
        HexToken group;
        group.kind = HexTokenKind::alternatives;
        int alternatives = 1 + static_cast<int>(random() % 3);
        for (int a = 0; a < alternatives; ++a) group.alternatives.push_back(random_tokens(random, depth + 1));
        tokens.push_back(std::move(group));
      }
    }
  }
  return tokens;
}

TEST(YaraHexMatch, ExplicitStackAgreesWithTheRecursiveDefinition) {
  std::mt19937 random(20);
  for (int round = 0; round < 3000; ++round) {
    auto tokens = random_tokens(random, 0);
    std::string buffer;
    for (std::size_t i = 0, n = random() % 24; i < n; ++i) buffer += static_cast<char>('a' + random() % 3);
    for (std::size_t start = 0; start < buffer.size(); ++start) {
      std::uint32_t steps = 0;
      std::uint32_t reference_steps = 0;
      auto got = match_hex_tokens(yara_bytes(buffer), start, tokens, steps);
      auto want = reference_match(yara_bytes(buffer), start, tokens, reference_steps);
      ASSERT_EQ(got, want) << "round " << round << " start " << start;
      ASSERT_EQ(steps, reference_steps) << "round " << round << " start " << start;
    }
  }
}

TEST(YaraHexMatch, BudgetCutsAgreeWithTheRecursiveDefinition) {
  // Wide jumps and alternatives exhaust the budget part-way through a branch.
  for (std::string pattern : {"61 [0-256] [0-256] (62 | 63 [0-256] 64) 65", "[0-256] [0-256] [0-256] 66",
                              "(61 [0-256] | 61) [0-256] [0-256] 62"}) {
    auto tokens = parse_hex_string(pattern);
    ASSERT_TRUE(tokens) << pattern;
    std::string buffer(900, 'a');
    buffer[880] = 'b';
    buffer[899] = 'e';
    for (std::size_t start : {0u, 500u, 850u}) {
      std::uint32_t steps = 0;
      std::uint32_t reference_steps = 0;
      EXPECT_EQ(match_hex_tokens(yara_bytes(buffer), start, *tokens, steps),
                reference_match(yara_bytes(buffer), start, *tokens, reference_steps))
          << pattern << " at " << start;
      EXPECT_EQ(steps, reference_steps) << pattern << " at " << start;
    }
  }
}

TEST(YaraHexMatch, LongPatternsRunOnASmallStack) {
  // 16 KiB of hex text, each kind of deep pattern.
  std::string jumps;
  while (jumps.size() < 16 * 1024) jumps += "[0-1] ";
  std::string groups;
  while (groups.size() < 16 * 1024) groups += "(41|42) ";
  std::string buffer(3000, 'A');
  std::vector<StringMatch> jump_matches;
  std::optional<std::size_t> group_end;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    auto jump_tokens = parse_hex_string(jumps);
    auto group_tokens = parse_hex_string(groups);
    if (!jump_tokens || !group_tokens) return;
    jump_matches = collect_string_matches(yara_bytes(buffer.substr(0, 50)), {"$j", *jump_tokens});
    std::uint32_t steps = 0;
    group_end = match_hex_tokens(yara_bytes(buffer), 0, *group_tokens, steps);
  }));
  ASSERT_EQ(jump_matches.size(), 50u);
  EXPECT_EQ(jump_matches.back(), (StringMatch{49, 1}));
  EXPECT_EQ(group_end, 2048u);
}

}  // namespace
}  // namespace tarvexo::detection::yara
