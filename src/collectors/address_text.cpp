#include "collectors/address_text.hpp"

#include <algorithm>
#include <array>

namespace tarvexo::collectors {
namespace {

char* write_decimal(char* at, std::uint8_t value) {
  if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
  *at++ = static_cast<char>('0' + value % 10);
  return at;
}

// Written into a buffer on the stack and appended at once: every flow carries two.
void append_dotted_quad(std::string& out, std::span<const std::uint8_t, 4> bytes) {
  char text[16];
  char* end = text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) *end++ = '.';
    end = write_decimal(end, bytes[i]);
  }
  out.append(text, static_cast<std::size_t>(end - text));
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
  out.reserve(15);
  append_dotted_quad(out, bytes);
  return out;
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
