#pragma once
// Datagram sockets at collector rates: many datagrams taken per system call, and a
// kernel receive queue large enough to ride out a busy moment.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// Room for up to `count` datagrams of up to `datagram_bytes` each; reused for every
// batch. A longer datagram keeps its first `datagram_bytes`.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t datagram_bytes);

  std::size_t size() const { return received_; }
  std::span<const std::uint8_t> bytes(std::size_t i) const;
  // The sender's IP address; nothing for a family other than IPv4 and IPv6.
  std::optional<boost::asio::ip::address> sender_address(std::size_t i) const;

  // Filled by receive_datagram_batch.
  std::size_t capacity() const { return lengths_.size(); }
  std::uint8_t* slot(std::size_t i) { return storage_.data() + i * datagram_bytes_; }
  std::size_t datagram_bytes() const { return datagram_bytes_; }
  void set_received(std::size_t i, std::size_t length, socklen_t sender_length);
  void set_count(std::size_t count) { received_ = count; }
  sockaddr_storage& sender_slot(std::size_t i) { return senders_[i]; }

 private:
  std::size_t datagram_bytes_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
  std::vector<sockaddr_storage> senders_;
  std::vector<socklen_t> sender_lengths_;
  std::size_t received_ = 0;
};

// Datagrams taken by one call at most, whatever the batch's room.
inline constexpr std::size_t kMaxDatagramsPerCall = 64;

// Takes the datagrams that are waiting, without blocking, up to the batch's room (and
// kMaxDatagramsPerCall); the batch then holds how many were taken (0 when none
// waited). An error is the socket's own (not "try again" or an interruption), and
// comes only when nothing was taken.
boost::system::error_code receive_datagram_batch(int fd, DatagramBatch& batch);

// Asks for a kernel receive queue of `bytes`, beyond the system's default cap where
// the process is allowed to; answers what the kernel granted.
Result<std::size_t> enlarge_receive_buffer(int fd, std::size_t bytes);

}  // namespace tarvexo::platform
