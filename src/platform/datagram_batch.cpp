#include <algorithm>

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

void DatagramBatch::set_received(std::size_t i, std::size_t length, socklen_t sender_length) {
  lengths_[i] = std::min(length, datagram_bytes_);
  sender_lengths_[i] = sender_length;
}

}  // namespace tarvexo::platform
