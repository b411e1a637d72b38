#pragma once
// The guard every SNMP and probe target passes: link-local and instance-metadata
// addresses are never queried, whatever a name resolves to.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "foundation/result.hpp"
#include "platform/name_resolution.hpp"

namespace tarvexo::netprobe {

struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Turns a host name and port into addresses, in the order they should be tried. The
// system resolver is the default; tests hand in their own to choose the order.
using AddressResolver =
    std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;

// The whole text as a dotted-quad IPv4 or a bracketless, zoneless IPv6 address.
std::optional<boost::asio::ip::address> parse_address_literal(std::string_view text);

// 169.254.0.0/16, 100.100.100.200, fe80::/10 and fd00:ec2::254; an IPv4-mapped IPv6
// address is judged as the IPv4 address it carries.
bool is_blocked_probe_target(const boost::asio::ip::address& address);

// A literal as it is, otherwise the resolver's answer (a failure passes through).
Result<std::vector<boost::asio::ip::address>> resolve_probe_host(
    const std::string& host, std::uint16_t port, const AddressResolver& resolver = platform::resolve_with_system);

// The first address of the target that is not blocked, with the port unchanged;
// nothing when the target is unusable. The text is used as it comes.
std::optional<SocketAddress> check_probe_target(std::string_view target, std::uint16_t port,
                                                const AddressResolver& resolver = platform::resolve_with_system);

}  // namespace tarvexo::netprobe
