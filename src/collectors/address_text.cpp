#include "collectors/address_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvexo::collectors {
namespace {

// The decimal text of every byte value followed by a dot, and the length of its
// digits: a dotted quad is four copies of four bytes, each after the digits before.
struct ByteDecimal {
  std::array<char, 4> text;
  std::uint8_t digits;
};

constexpr std::array<ByteDecimal, 256> kByteDecimals = [] {
  std::array<ByteDecimal, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteDecimal& entry = table[value];
    std::size_t at = 0;
    if (value >= 100) entry.text[at++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[at++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[at++] = static_cast<char>('0' + value % 10);
    entry.text[at] = '.';
    entry.digits = static_cast<std::uint8_t>(at);
  }
  return table;
}();

// Writes the dotted quad at `at` in four copies of a table entry, each after the
// digits before it; the last copy's dot lands one byte past the text.
char* write_dotted_quad(char* at, std::span<const std::uint8_t, 4> bytes) {
  for (std::uint8_t byte : bytes) {
    const ByteDecimal& decimal = kByteDecimals[byte];
    std::memcpy(at, decimal.text.data(), decimal.text.size());
    at += decimal.digits + 1u;
  }
  return at - 1;  // without the last dot
}

// A group in lower-case hex without leading zeros.
char* write_hex_group(char* at, std::uint16_t group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const int digits = group >= 0x1000 ? 4 : group >= 0x100 ? 3 : group >= 0x10 ? 2 : 1;
  for (int i = digits - 1; i >= 0; --i) *at++ = kDigits[(group >> (4 * i)) & 0xf];
  return at;
}

struct ZeroRun {
  int start = -1;
  int length = 0;
};

ZeroRun longest_zero_run(const std::array<std::uint16_t, 8>& groups) {
  ZeroRun best;
  ZeroRun current;
  for (int i = 0; i < 8; ++i) {
    if (groups[i] != 0) {
      current = {};
      continue;
    }
    if (current.start < 0) current.start = i;
    ++current.length;
    if (current.length > best.length) best = current;
  }
  if (best.length < 2) return {};
  return best;
}

// The text written in place, then copied out.
template <std::size_t N>
std::string text_of(std::span<const std::uint8_t, N> bytes, char* (*write)(char*, std::span<const std::uint8_t, N>)) {
  std::array<char, kAddressTextRoom> text;
  return std::string(text.data(), write(text.data(), bytes));
}

}  // namespace

bool is_ipv4_mapped(std::span<const std::uint8_t, 16> bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> bytes) { return text_of(bytes, &write_ipv4_text); }

std::string ipv6_text(std::span<const std::uint8_t, 16> bytes) { return text_of(bytes, &write_ipv6_text); }

char* write_ipv4_text(char* at, std::span<const std::uint8_t, 4> bytes) { return write_dotted_quad(at, bytes); }

char* write_ipv6_text(char* at, std::span<const std::uint8_t, 16> bytes) {
  if (is_ipv4_mapped(bytes)) {
    static constexpr std::string_view kMapped = "::ffff:";
    std::memcpy(at, kMapped.data(), kMapped.size());
    return write_dotted_quad(at + kMapped.size(), bytes.subspan<12, 4>());
  }
  std::array<std::uint16_t, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  const ZeroRun run = longest_zero_run(groups);
  for (int i = 0; i < 8; ++i) {
    if (i == run.start) {
      *at++ = ':';
      *at++ = ':';
      i += run.length - 1;
      continue;
    }
    if (i > 0 && i != run.start + run.length) *at++ = ':';
    at = write_hex_group(at, groups[i]);
  }
  return at;
}

std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return ipv4_text(bytes);
  }
  auto bytes = address.to_v6().to_bytes();
  return ipv6_text(bytes);
}

const std::string& LastAddressText::of(const boost::asio::ip::address& address) {
  if (text_.empty() || address != last_) {
    last_ = address;
    text_ = address_text(address);
  }
  return text_;
}

}  // namespace tarvexo::collectors
