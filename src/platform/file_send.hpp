#pragma once
// Sending part of an open file to a stream socket straight from the system's file
// cache (sendfile), without copying it through the process. Made for non-blocking
// sockets: one call sends what the socket takes now and says when it takes nothing.

#include <cstddef>
#include <cstdint>

#include "foundation/result.hpp"

namespace tarvexo::platform {

enum class FileSendState {
  sent,         // `bytes` (more than 0) went out; the socket may take more
  would_block,  // the socket's buffer is full: wait until it can be written
  end_of_file,  // the file has no byte at the offset: it is shorter than asked
};

struct FileSendStep {
  FileSendState state = FileSendState::sent;
  std::size_t bytes = 0;
};

// Sends up to `count` bytes (at least 1) of `file_fd` from `offset` to `socket_fd`;
// the file's own position does not move. A reader that went away is an error
// (the system's text), never a SIGPIPE.
Result<FileSendStep> send_file_range(int socket_fd, int file_fd, std::uint64_t offset, std::size_t count);

}  // namespace tarvexo::platform
