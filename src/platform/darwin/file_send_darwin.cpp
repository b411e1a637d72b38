#include "platform/file_send.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>

#include "foundation/file_io.hpp"

namespace tarvexo::platform {

// sendfile(fd, s, offset, &len, hdtr, flags): `len` goes in as the most to send (0
// would mean "to the end of the file") and comes back as what was sent, also when
// the call fails with EAGAIN or EINTR after a part went out.
Result<FileSendStep> send_file_range(int socket_fd, int file_fd, std::uint64_t offset, std::size_t count) {
  if (count == 0) return FileSendStep{};
  // The system signals a broken pipe to the whole process, not to this thread.
  const int on = 1;
  ::setsockopt(socket_fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  while (true) {
    auto length = static_cast<off_t>(count);
    const int rc = ::sendfile(file_fd, socket_fd, static_cast<off_t>(offset), &length, nullptr, 0);
    const int error = errno;
    if (length > 0) return FileSendStep{FileSendState::sent, static_cast<std::size_t>(length)};
    if (rc == 0) return FileSendStep{FileSendState::end_of_file};
    if (error == EINTR) continue;
    if (error == EAGAIN) return FileSendStep{FileSendState::would_block};
    return fail(errno_text(error));
  }
}

}  // namespace tarvexo::platform
