#include "foundation/ip_prefix.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

// Longer than any address text inet_pton reads.
constexpr std::size_t kMaxAddressTextBytes = 64;

constexpr std::uint8_t kIpv4Bits = 32;
constexpr std::uint8_t kIpv6Bits = 128;

constexpr std::array kPrivateIpv4Networks{ipv4_network(10, 0, 0, 0, 8), ipv4_network(172, 16, 0, 0, 12),
                                          ipv4_network(192, 168, 0, 0, 16)};

}  // namespace

std::optional<IpAddress> read_ip_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressTextBytes || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::array<char, kMaxAddressTextBytes + 1> buffer{};
  text.copy(buffer.data(), text.size());
  IpAddress address;
  if (::inet_pton(AF_INET, buffer.data(), address.bytes.data()) == 1) return address;
  address.ipv6 = true;
  if (::inet_pton(AF_INET6, buffer.data(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

IpAddress ip_address_of(const boost::asio::ip::address& address) {
  IpAddress bytes;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::ranges::copy(v4, bytes.bytes.begin());
  } else {
    bytes.ipv6 = true;
    bytes.bytes = address.to_v6().to_bytes();
  }
  return bytes;
}

std::expected<IpPrefix, IpPrefixFault> read_ip_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = read_ip_address(trim(text.substr(0, slash)));
  if (!address) return std::unexpected(IpPrefixFault::bad_address);
  const std::uint8_t family_bits = address->ipv6 ? kIpv6Bits : kIpv4Bits;
  if (slash == std::string_view::npos) return IpPrefix{*address, family_bits};
  const auto length = parse_unsigned_decimal<std::uint8_t>(trim(text.substr(slash + 1)));
  if (!length) return std::unexpected(IpPrefixFault::bad_length);
  if (*length > family_bits) return std::unexpected(IpPrefixFault::length_over_family);
  return IpPrefix{*address, *length};
}

bool prefix_contains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.network.ipv6 != address.ipv6) return false;
  const std::size_t whole = prefix.length / 8;
  const auto* network = prefix.network.bytes.data();
  if (!std::equal(network, network + whole, address.bytes.data())) return false;
  const unsigned rest = prefix.length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (network[whole] & mask) == (address.bytes[whole] & mask);
}

bool is_private_ipv4(const IpAddress& address) {
  return std::ranges::any_of(kPrivateIpv4Networks,
                             [&](const IpPrefix& network) { return prefix_contains(network, address); });
}

}  // namespace tarvexo
