#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/file_io.hpp"
#include "platform/datagram_socket.hpp"

namespace tarvexo::platform {

// The system has no call that takes several datagrams at once: one recvfrom each.
boost::system::error_code receive_datagram_batch(int fd, DatagramBatch& batch) {
  std::size_t taken = 0;
  const std::size_t room = std::min(batch.capacity(), kMaxDatagramsPerCall);
  while (taken < room) {
    socklen_t sender_length = sizeof(sockaddr_storage);
    ssize_t n = ::recvfrom(fd, batch.slot(taken), batch.datagram_bytes(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&batch.sender_slot(taken)), &sender_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      batch.set_count(taken);
      if (taken > 0) return {};
      return {errno, boost::system::system_category()};
    }
    batch.set_received(taken, static_cast<std::size_t>(n), sender_length);
    ++taken;
  }
  batch.set_count(taken);
  return {};
}

Result<std::size_t> enlarge_receive_buffer(int fd, std::size_t bytes) {
  int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  // Above kern.ipc.maxsockbuf the call fails: halve until it is taken.
  while (wanted > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) wanted /= 2;
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return fail(errno_text(errno));
  return static_cast<std::size_t>(granted);
}

}  // namespace tarvexo::platform
