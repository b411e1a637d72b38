#include "platform/file_send.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include "foundation/file_io.hpp"
#include "platform/broken_pipe.hpp"

namespace tarvexo::platform {

namespace {
// The most one sendfile call moves.
constexpr std::size_t kMaxSendFileCount = 0x7ffff000;
}  // namespace

// Linux raises SIGPIPE in the writing thread, so holding it back here is enough.
Result<FileSendStep> send_file_range(int socket_fd, int file_fd, std::uint64_t offset, std::size_t count) {
  if (count == 0) return FileSendStep{};
  BrokenPipeHold hold;
  auto position = static_cast<off_t>(offset);
  while (true) {
    const ssize_t n = ::sendfile(socket_fd, file_fd, &position, std::min(count, kMaxSendFileCount));
    if (n > 0) return FileSendStep{FileSendState::sent, static_cast<std::size_t>(n)};
    if (n == 0) return FileSendStep{FileSendState::end_of_file};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return FileSendStep{FileSendState::would_block};
    hold.write_failed(error);
    return fail(errno_text(error));
  }
}

}  // namespace tarvexo::platform
