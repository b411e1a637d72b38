#pragma once
// Local addresses of the collectors' sockets, given as "host:port" texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/result.hpp"

namespace tarvexo::collectors {

struct BindTargets {
  std::vector<boost::asio::ip::address> addresses;  // in the order they are tried
  std::uint16_t port = 0;
};

// What "host:port" stands for: an address literal ("192.0.2.1:514",
// "[2001:db8::1]:514") as it is, otherwise every address the system resolver gives
// for the host (host names allowed). Blocks while the resolver works.
Result<BindTargets> resolve_bind_address(std::string_view text);

// The same lookup on the blocking pool, so the caller's executor keeps running.
boost::asio::awaitable<Result<BindTargets>> resolve_bind_address_off_loop(std::string text);

// Binds a UDP socket to the first address that takes it; when all fail, the error of
// the last attempt ("could not resolve to any address" when there was none).
Result<boost::asio::ip::udp::socket> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                     const BindTargets& targets);

// The same for a listening TCP socket.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                         const BindTargets& targets);

}  // namespace tarvexo::collectors
