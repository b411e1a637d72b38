#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/datagram_socket.hpp"

namespace tarvexo::platform {

DatagramBatch::DatagramBatch(std::size_t count, std::size_t datagram_bytes)
    : datagram_bytes_(datagram_bytes),
      storage_(count * datagram_bytes),
      lengths_(count, 0),
      senders_(count),
      sender_lengths_(count, 0) {}

std::span<const std::uint8_t> DatagramBatch::bytes(std::size_t i) const {
  return {storage_.data() + i * datagram_bytes_, lengths_[i]};
}

std::optional<boost::asio::ip::address> DatagramBatch::sender_address(std::size_t i) const {
  const sockaddr_storage& storage = senders_[i];
  const socklen_t length = sender_lengths_[i];
  if (storage.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (storage.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

void DatagramBatch::set_received(std::size_t i, std::size_t length, socklen_t sender_length) {
  lengths_[i] = std::min(length, datagram_bytes_);
  sender_lengths_[i] = sender_length;
}

}  // namespace tarvexo::platform
