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

// At most "255.255.255.255", and room for the last copy's dot.
constexpr std::size_t kDottedQuadRoom = 16;

// Writes the dotted quad at the start of `text` and gives its length.
std::size_t write_dotted_quad(std::span<char, kDottedQuadRoom> text, std::span<const std::uint8_t, 4> bytes) {
  std::size_t end = 0;
  for (std::uint8_t byte : bytes) {
    const ByteDecimal& decimal = kByteDecimals[byte];
    std::memcpy(text.data() + end, decimal.text.data(), decimal.text.size());
    end += decimal.digits + 1u;
  }
  return end - 1;  // without the last dot
}

void append_dotted_quad(std::string& out, std::span<const std::uint8_t, 4> bytes) {
  std::array<char, kDottedQuadRoom> text;
  out.append(text.data(), write_dotted_quad(text, bytes));
}

void append_hex_group(std::string& out, std::uint16_t group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (group >> shift) & 0xf;
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    out.push_back(kDigits[digit]);
  }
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

}  // namespace

bool is_ipv4_mapped(std::span<const std::uint8_t, 16> bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> bytes) {
  std::string out;
  assign_ipv4_text(out, bytes);
  return out;
}

void assign_ipv4_text(std::string& out, std::span<const std::uint8_t, 4> bytes) {
  std::array<char, kDottedQuadRoom> text;
  out.assign(text.data(), write_dotted_quad(text, bytes));
}

std::string ipv6_text(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  if (is_ipv4_mapped(bytes)) {
    out.reserve(22);
    out = "::ffff:";
    append_dotted_quad(out, bytes.subspan<12, 4>());
    return out;
  }
  std::array<std::uint16_t, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  ZeroRun run = longest_zero_run(groups);
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == run.start) {
      out += "::";
      i += run.length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex_group(out, groups[i]);
  }
  return out;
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
