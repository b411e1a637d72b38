#pragma once
// A blocking UDP socket for one SNMP exchange: bound to any local address of the
// target's family on an ephemeral port, with send and receive time-outs, closed when
// it goes out of scope. Errors carry the operating system's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netprobe/probe_target.hpp"
#include "foundation/result.hpp"

namespace tarvexo::netprobe {

struct ReceivedDatagram {
  std::size_t size = 0;  // bytes placed in the buffer (a longer datagram is cut)
  boost::asio::ip::address source;
};

class UdpExchangeSocket {
 public:
  // "0.0.0.0:0" for an IPv4 target, "[::]:0" for an IPv6 one.
  static Result<UdpExchangeSocket> bind_for(const boost::asio::ip::address& target);

  UdpExchangeSocket(UdpExchangeSocket&& other) noexcept;
  UdpExchangeSocket& operator=(UdpExchangeSocket&&) = delete;
  UdpExchangeSocket(const UdpExchangeSocket&) = delete;
  ~UdpExchangeSocket();

  // At least one microsecond: a zero time-out would mean waiting for ever. Whether
  // the option took.
  bool set_send_timeout(std::chrono::microseconds timeout);
  bool set_receive_timeout(std::chrono::microseconds timeout);

  Result<void> send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to);
  // One datagram; a time-out is an error like any other.
  Result<ReceivedDatagram> receive(std::span<std::uint8_t> buffer);

 private:
  explicit UdpExchangeSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::uint32_t kMaxRttMillis = 60000;

// Whole milliseconds since `start`, at most kMaxRttMillis.
std::uint32_t elapsed_rtt_millis(std::chrono::steady_clock::time_point start);

// The operating system's text for an error number.
std::string os_error_text(int error_number);

// A fixed message with its one "{}" replaced by the detail (an operating system text).
std::string with_detail(std::string_view message, std::string_view detail);

}  // namespace tarvexo::netprobe
