#include "foundation/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

namespace tarvexo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `bytes`, or the length of its
// maximal invalid subpart as a negative number (at least -1).
int utf8_sequence(std::span<const std::uint8_t> bytes) {
  std::uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    std::uint8_t b = bytes[i];
    bool ok = i == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!ok) return -i;
  }
  return length;
}

// Decodes the scalar value at the start of valid UTF-8 text.
char32_t scalar_at(std::string_view text, std::size_t& length) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0 && text.size() >= 2) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (lead < 0xF0 && text.size() >= 3) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (text.size() >= 4) {
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  length = 1;
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  // Valid stretches are copied whole, so large valid texts (rule files, command
  // output) cost one pass and one copy.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    int n = utf8_sequence(bytes.subspan(i));
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(reinterpret_cast<const char*>(data + run_start), i - run_start);
    out += kReplacement;
    i += static_cast<std::size_t>(-n);
    run_start = i;
  }
  out.append(reinterpret_cast<const char*>(data + run_start), size - run_start);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, eight bytes at a time: collectors check every line they receive.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    int n = utf8_sequence(bytes.subspan(i));
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<std::uint8_t>(c));
  }));
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<std::uint8_t>(text[i]))) {
      if (seen == max_scalars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view truncate_bytes_on_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<std::uint8_t>(text[end]))) --end;
  return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    char32_t c = scalar_at(text, length);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
    std::size_t length = 0;
    char32_t c = scalar_at(text.substr(start), length);
    if (!is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

char32_t decode_scalar(std::string_view text, std::size_t& length) { return scalar_at(text, length); }

bool is_white_space_scalar(char32_t c) { return is_white_space(c); }

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string lowered;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

namespace {

// Where the decimal grammar of `parse_decimal_number` ends; npos when the text does not
// start with it. `nonzero` tells whether any digit of the mantissa is not 0.
std::size_t decimal_number_end(std::string_view text, bool& nonzero) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (is_ascii_digit(text[at])) {
      ++digits;
      nonzero = nonzero || text[at] != '0';
    } else if (text[at] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::string_view::npos;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    const std::size_t first = exponent;
    while (exponent < text.size() && is_ascii_digit(text[exponent])) ++exponent;
    if (exponent == first) return std::string_view::npos;
    at = exponent;
  }
  return at;
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  bool nonzero = false;
  if (decimal_number_end(text, nonzero) != text.size()) return std::nullopt;
  // The stream reads with the classic locale's "." whatever the process's locale.
  std::istringstream stream{std::string(text)};
  stream.imbue(std::locale::classic());
  double value = 0;
  stream >> value;
  if (stream.fail() || !std::isfinite(value) || (value == 0 && nonzero)) return std::nullopt;
  return value;
}

}  // namespace tarvexo
