#pragma once
// Text helpers: UTF-8, Unicode white space, truncation by scalar values, ASCII case.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

namespace tarvexo {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string decode_utf8_lossy(std::string_view bytes) {
  return decode_utf8_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `max_scalars` scalar values of valid UTF-8 text (the whole text when shorter).
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that ends on a scalar boundary.
std::string_view truncate_bytes_on_boundary(std::string_view text, std::size_t max_bytes);

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The scalar value at the start of valid UTF-8 text; `length` gets its byte length.
char32_t decode_scalar(std::string_view text, std::size_t& length);
// The Unicode White_Space property.
bool is_white_space_scalar(char32_t c);
// C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ASCII white space (space, \t, \n, \f, \r) only.
std::string_view trim_ascii(std::string_view text);

// The parts, each a text, with `separator` between each two.
template <std::ranges::input_range Parts>
std::string join_text(Parts&& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (auto&& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}
inline std::string join_text(std::initializer_list<std::string_view> parts, std::string_view separator) {
  return join_text(std::span(parts.begin(), parts.size()), separator);
}

// Whether any of the parts occurs in the text (byte-wise).
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

std::string ascii_lowercase(std::string_view text);
// Full Unicode lower-casing in the root locale (never a language's own rules).
std::string unicode_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

// Decimal digits after one optional leading "+", leading zeros allowed; empty for an
// empty text, any other character (blanks and "-" included) or a value beyond T.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number in the C locale whatever the process's locale: an optional sign,
// digits with at most one ".", at least one digit, and an optional exponent ("e" or
// "E", an optional sign, digits). Empty for any other text ("inf", "nan" and
// hexadecimal forms included) and for a value beyond double's range, too large or so
// small that it would read as zero.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace tarvexo
