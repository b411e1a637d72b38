#pragma once
// Base64 (standard alphabet) and hexadecimal codecs.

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

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; an odd length or another character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// A SHA-256 digest as text: trimmed, exactly 64 hexadecimal digits in either case.
bool is_sha256_hex(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarvexo
