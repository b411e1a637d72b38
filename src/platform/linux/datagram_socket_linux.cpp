#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "foundation/file_io.hpp"
#include "platform/datagram_socket.hpp"

namespace tarvexo::platform {

// The call's headers live on the stack: a collector reads thousands of batches a
// second, and lists allocated per call were freed on whichever worker ran the next.
boost::system::error_code receive_datagram_batch(int fd, DatagramBatch& batch) {
  const std::size_t room = std::min(batch.capacity(), kMaxDatagramsPerCall);
  std::array<mmsghdr, kMaxDatagramsPerCall> messages;
  std::array<iovec, kMaxDatagramsPerCall> vectors;
  for (std::size_t i = 0; i < room; ++i) {
    vectors[i] = {batch.slot(i), batch.datagram_bytes()};
    messages[i].msg_hdr = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &batch.sender_slot(i);
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  batch.set_count(0);
  int taken = 0;
  do {
    taken = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  } while (taken < 0 && errno == EINTR);
  if (taken < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {errno, boost::system::system_category()};
  }
  for (int i = 0; i < taken; ++i) {
    batch.set_received(static_cast<std::size_t>(i), messages[i].msg_len, messages[i].msg_hdr.msg_namelen);
  }
  batch.set_count(static_cast<std::size_t>(taken));
  return {};
}

Result<std::size_t> enlarge_receive_buffer(int fd, std::size_t bytes) {
  int wanted = static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX / 2));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return fail(errno_text(errno));
  // The kernel doubles what it grants for its own bookkeeping; past net.core.rmem_max
  // only a privileged process may go.
  if (static_cast<std::size_t>(granted) / 2 < bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return fail(errno_text(errno));
  }
  return static_cast<std::size_t>(granted) / 2;
}

}  // namespace tarvexo::platform
