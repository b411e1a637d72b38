#pragma once
// Base64 (standard alphabet) and hexadecimal codecs, and the texts made of hex
// digits: SHA-256 digests and hardware addresses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Padding {
  required,  // "=" padding must be present (signatures, task keys)
  refused,   // no "=" may appear (host key seed and public key)
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding);

// Strict decoding: only the standard alphabet, padding exactly as asked, and the
// unused bits of the last character zero (one text for every byte string).
std::optional<Bytes> base64_decode(std::string_view text, Base64Padding padding);

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Bytes from hexadecimal digit values given one at a time, for readers that meet
// other characters between the digits (PDF hex strings): two digits make a byte, and
// a last digit left alone counts as followed by 0.
class HexPairWriter {
 public:
  explicit HexPairWriter(std::string& out) : out_(out) {}
  void digit(int value) {
    if (high_ < 0) {
      high_ = value;
      return;
    }
    out_.push_back(static_cast<char>(high_ * 16 + value));
    high_ = -1;
  }
  void finish() {
    if (high_ >= 0) out_.push_back(static_cast<char>(high_ * 16));
    high_ = -1;
  }

 private:
  std::string& out_;
  int high_ = -1;
};

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; an odd length or another character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

inline constexpr std::size_t kSha256HexDigits = 64;

// Which letters a hexadecimal text may hold.
enum class HexLetters { either_case, lower_case };

// Exactly 64 hexadecimal digits and nothing around them.
bool is_sha256_digits(std::string_view text, HexLetters letters);

// A SHA-256 digest as text: trimmed, exactly 64 hexadecimal digits in either case.
bool is_sha256_hex(std::string_view text);

// A hardware address as six pairs of upper-case hexadecimal digits joined by ":".
std::string mac_address_text(std::span<const std::uint8_t, 6> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarvexo
