#include "netprobe/probe_target.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;

bool is_blocked_ipv4(const ip::address_v4& address) {
  auto bytes = address.to_bytes();
  if (bytes[0] == 169 && bytes[1] == 254) return true;
  return address == ip::make_address_v4("100.100.100.200");
}

bool is_blocked_ipv6(const ip::address_v6& address) {
  if (address.is_v4_mapped()) return is_blocked_ipv4(ip::make_address_v4(ip::v4_mapped, address));
  auto bytes = address.to_bytes();
  unsigned first_group = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
  if ((first_group & 0xffc0u) == 0xfe80u) return true;
  return address == ip::make_address_v6("fd00:ec2::254");
}

}  // namespace

// inet_pton takes exactly the forms meant here: four decimal parts for IPv4, and no
// brackets or zone for IPv6.
std::optional<ip::address> parse_address_literal(std::string_view text) {
  std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return ip::address_v6(bytes);
  return std::nullopt;
}

bool is_blocked_probe_target(const ip::address& address) {
  return address.is_v4() ? is_blocked_ipv4(address.to_v4()) : is_blocked_ipv6(address.to_v6());
}

Result<std::vector<ip::address>> resolve_probe_host(const std::string& host, std::uint16_t port,
                                                    const AddressResolver& resolver) {
  if (auto literal = parse_address_literal(host)) return std::vector<ip::address>{*literal};
  return resolver(host, port);
}

std::optional<SocketAddress> check_probe_target(std::string_view target, std::uint16_t port,
                                                const AddressResolver& resolver) {
  auto addresses = resolve_probe_host(std::string(target), port, resolver);
  if (!addresses) return std::nullopt;
  auto usable = std::ranges::find_if_not(*addresses, is_blocked_probe_target);
  if (usable == addresses->end()) return std::nullopt;
  return SocketAddress{*usable, port};
}

}  // namespace tarvexo::netprobe
