#pragma once
// Hex strings: byte pairs with nibble wildcards, negated bytes, bounded jumps and
// alternatives, and the backtracking matcher run at each start offset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvexo::detection::yara {

enum class HexTokenKind : std::uint8_t { byte, not_byte, jump, alternatives };

struct HexToken {
  HexTokenKind kind = HexTokenKind::byte;
  // byte / not_byte: a buffer byte b fits when (b & mask) == value (differs, for not_byte).
  std::uint8_t value = 0;
  std::uint8_t mask = 0xFF;
  // jump: how many bytes may be skipped, both bounds inclusive.
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  // alternatives: each a non-empty token list, tried in written order.
  std::vector<std::vector<HexToken>> alternatives;

  bool operator==(const HexToken&) const = default;
};

inline constexpr std::uint16_t kMaxHexJump = 256;
// A jump written [n] with n missing or unreadable skips exactly one byte.
inline constexpr std::uint16_t kDefaultHexJump = 1;
// Groups nest at most this deep; deeper text is refused rather than recursed into.
inline constexpr std::size_t kMaxHexGroupDepth = 100;
// Calls of the matcher allowed for one start offset.
inline constexpr std::uint32_t kHexStepsPerStart = 50000;

// The tokens of the text between a hex string's braces; nothing when the text is
// not a valid hex string or holds no token.
std::optional<std::vector<HexToken>> parse_hex_string(std::string_view text);

// Whether `tokens` match at `position`; on success the position just past the match.
// `steps` is the caller's counter for this start offset (set to 0 before each start);
// past kHexStepsPerStart every open branch fails.
std::optional<std::size_t> match_hex_tokens(std::span<const std::uint8_t> buffer,
                                            std::size_t position,
                                            std::span<const HexToken> tokens,
                                            std::uint32_t& steps);

}  // namespace tarvexo::detection::yara
