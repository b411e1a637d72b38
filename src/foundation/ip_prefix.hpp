#pragma once
// IPv4 and IPv6 networks, written as an address or "address/length": read once, then
// matched against addresses. The collectors' allow lists, the Sigma "cidr" modifier
// and the private-network checks of Wake-on-LAN and the LAN peers use them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarvexo {

// An IPv4 address in the first four bytes, or an IPv6 address.
struct IpAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// Strict, as inet_pton reads: four decimal parts without leading zeros for IPv4; the
// RFC 4291 forms without brackets or zone for IPv6. No white space is skipped.
std::optional<IpAddress> read_ip_address(std::string_view text);
IpAddress ip_address_of(const boost::asio::ip::address& address);

struct IpPrefix {
  IpAddress network;
  // Leading bits that name the network: at most 32 for IPv4, 128 for IPv6.
  std::uint8_t length = 0;
};

constexpr IpPrefix ipv4_network(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                std::uint8_t length) {
  return IpPrefix{IpAddress{false, {a, b, c, d}}, length};
}

// Why a prefix text was refused.
enum class IpPrefixFault {
  bad_address,         // the address part is no address
  bad_length,          // the length is no decimal number below 256
  length_over_family,  // above 32 for IPv4 or 128 for IPv6
};

// "address/length", white space allowed around each part, the length decimal with one
// leading "+" allowed; or an address alone, trimmed, which is the network of that one
// address.
std::expected<IpPrefix, IpPrefixFault> read_ip_prefix(std::string_view text);

// Whether the address lies in the network. The families never cross: an IPv4 network
// holds no IPv6 address, not even an IPv4-mapped one.
bool prefix_contains(const IpPrefix& prefix, const IpAddress& address);

// In 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(const IpAddress& address);

}  // namespace tarvexo
