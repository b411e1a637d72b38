#include "netprobe/udp_exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "platform/descriptors.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;

bool set_timeout_option(int fd, int option, std::chrono::microseconds timeout) {
  auto micros = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

ip::address source_address(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
    ip::address_v6::bytes_type bytes{};
    std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
    return ip::address_v6(bytes);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
  return ip::address_v4(ntohl(v4->sin_addr.s_addr));
}

}  // namespace

std::uint32_t elapsed_rtt_millis(std::chrono::steady_clock::time_point start) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(millis.count(), 0, kMaxRttMillis));
}

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string with_detail(std::string_view message, std::string_view detail) {
  std::string text(message);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

Result<UdpExchangeSocket> UdpExchangeSocket::bind_for(const ip::address& target) {
  ip::udp::endpoint local(target.is_v4() ? ip::udp::v4() : ip::udp::v6(), 0);
  int fd = platform::open_socket(local.data()->sa_family, SOCK_DGRAM, 0).release();
  if (fd < 0) return fail(os_error_text(errno));
  UdpExchangeSocket socket(fd);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return fail(os_error_text(errno));
  }
  return socket;
}

UdpExchangeSocket::UdpExchangeSocket(UdpExchangeSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UdpExchangeSocket::~UdpExchangeSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpExchangeSocket::set_send_timeout(std::chrono::microseconds timeout) {
  return set_timeout_option(fd_, SO_SNDTIMEO, timeout);
}

bool UdpExchangeSocket::set_receive_timeout(std::chrono::microseconds timeout) {
  return set_timeout_option(fd_, SO_RCVTIMEO, timeout);
}

Result<void> UdpExchangeSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  ip::udp::endpoint target(to.address, to.port);
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, target.data(),
                    static_cast<socklen_t>(target.size()));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(os_error_text(errno));
  return {};
}

Result<ReceivedDatagram> UdpExchangeSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  socklen_t from_size = sizeof from;
  ssize_t got = 0;
  do {
    from_size = sizeof from;
    got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  return ReceivedDatagram{static_cast<std::size_t>(got), source_address(from)};
}

}  // namespace tarvexo::netprobe
