#include "collectors/source_allow_list.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "collectors/address_text.hpp"
#include "foundation/text.hpp"

namespace tarvexo::collectors {
namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;
using ItemAddress = std::variant<V4, V6>;

// inet_pton is strict in the way the list wants: four decimal parts without leading
// zeros for IPv4; the RFC 4291 forms without brackets or zone for IPv6.
std::optional<ItemAddress> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::array<char, 65> buffer{};
  text.copy(buffer.data(), text.size());
  V4 v4;
  if (::inet_pton(AF_INET, buffer.data(), v4.data()) == 1) return v4;
  V6 v6;
  if (::inet_pton(AF_INET6, buffer.data(), v6.data()) == 1) return v6;
  return std::nullopt;
}

// Decimal, one optional leading "+", no sign otherwise, no overflow of 32 bits.
std::optional<std::uint32_t> parse_prefix_length(std::string_view text) {
  return parse_unsigned_decimal<std::uint32_t>(text);
}

template <std::size_t N>
bool leading_bits_equal(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b,
                        std::uint32_t bits) {
  std::size_t whole = bits / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  std::uint32_t rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<V4> unmapped(const V6& address) {
  if (!is_ipv4_mapped(address)) return std::nullopt;
  return V4{address[12], address[13], address[14], address[15]};
}

bool prefix_matches(const boost::asio::ip::address& source, std::string_view address_text,
                    std::string_view length_text) {
  auto length = parse_prefix_length(trim(length_text));
  auto address = parse_address(trim(address_text));
  if (!length || !address) return false;
  if (source.is_v4()) {
    const V4* v4 = std::get_if<V4>(&*address);
    return v4 != nullptr && *length <= 32 && leading_bits_equal(source.to_v4().to_bytes(), *v4, *length);
  }
  const V6* v6 = std::get_if<V6>(&*address);
  return v6 != nullptr && *length <= 128 && leading_bits_equal(source.to_v6().to_bytes(), *v6, *length);
}

bool address_matches(const boost::asio::ip::address& source, std::string_view item) {
  auto address = parse_address(item);
  if (!address) return false;
  if (source.is_v4()) {
    V4 bytes = source.to_v4().to_bytes();
    if (const V4* v4 = std::get_if<V4>(&*address)) return *v4 == bytes;
    return unmapped(std::get<V6>(*address)) == bytes;
  }
  V6 bytes = source.to_v6().to_bytes();
  if (const V6* v6 = std::get_if<V6>(&*address)) return *v6 == bytes;
  return unmapped(bytes) == std::get<V4>(*address);
}

bool item_matches(const boost::asio::ip::address& source, std::string_view item) {
  auto slash = item.find('/');
  if (slash == std::string_view::npos) return address_matches(source, item);
  return prefix_matches(source, item.substr(0, slash), item.substr(slash + 1));
}

}  // namespace

bool is_source_allowed(const boost::asio::ip::address& source,
                       std::span<const std::string> allowed) {
  if (allowed.empty()) return true;
  for (const auto& raw : allowed) {
    std::string_view item = trim(raw);
    if (item.empty()) continue;
    if (item_matches(source, item)) return true;
  }
  return false;
}

}  // namespace tarvexo::collectors
