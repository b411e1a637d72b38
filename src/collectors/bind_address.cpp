#include "collectors/bind_address.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include "foundation/runtime.hpp"

namespace tarvexo::collectors {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kNoAddress = "could not resolve to any address";

Result<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return fail("invalid port value");
  return port;
}

Result<std::vector<asio::ip::address>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) return fail(std::string("failed to lookup address information: ") + ::gai_strerror(status));
  std::vector<asio::ip::address> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      asio::ip::tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in));
      addresses.push_back(endpoint.address());
    } else if (entry->ai_family == AF_INET6) {
      asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), 0);
      std::memcpy(endpoint.data(), entry->ai_addr, sizeof(sockaddr_in6));
      addresses.push_back(endpoint.address());
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

Result<BindTargets> resolve_bind_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return fail("invalid socket address");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return fail(port.error());

  BindTargets targets;
  targets.port = *port;
  error_code literal_error;
  auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    targets.addresses.push_back(literal);
    return targets;
  }
  auto resolved = resolve_host(host);
  if (!resolved) return fail(resolved.error());
  targets.addresses = std::move(*resolved);
  return targets;
}

namespace {

// Tries the addresses in order; the first socket that `open_and_bind` sets up wins.
template <class Socket, class OpenAndBind>
Result<Socket> bind_first(const asio::any_io_executor& executor, const BindTargets& targets,
                          OpenAndBind open_and_bind) {
  std::string last_error(kNoAddress);
  for (const auto& address : targets.addresses) {
    Socket socket(executor);
    error_code error = open_and_bind(socket, address);
    if (!error) return socket;
    last_error = error.message();
  }
  return fail(last_error);
}

}  // namespace

Result<asio::ip::udp::socket> bind_udp_socket(const asio::any_io_executor& executor, const BindTargets& targets) {
  return bind_first<asio::ip::udp::socket>(executor, targets, [&](auto& socket, const asio::ip::address& address) {
    asio::ip::udp::endpoint endpoint(address, targets.port);
    error_code error;
    socket.open(endpoint.protocol(), error);
    if (!error) socket.bind(endpoint, error);
    return error;
  });
}

Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor, const BindTargets& targets) {
  return bind_first<asio::ip::tcp::acceptor>(executor, targets, [&](auto& acceptor, const asio::ip::address& address) {
    asio::ip::tcp::endpoint endpoint(address, targets.port);
    error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
  });
}

asio::awaitable<Result<BindTargets>> resolve_bind_address_off_loop(std::string text) {
  auto job = [text = std::move(text)] { return resolve_bind_address(text); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tarvexo::collectors
