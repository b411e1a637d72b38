#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarvexo::platform {
namespace {

// Sets close-on-exec and, when asked, non-blocking; false with errno set on failure.
bool set_descriptor_flags(int fd, bool non_blocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!non_blocking) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes what was opened, keeping the errno of the call that failed.
void close_keeping_errno(UniqueFd& fd) {
  const int error = errno;
  fd.close();
  errno = error;
}

std::optional<DescriptorPair> flagged_pair(const int (&ends)[2]) {
  DescriptorPair pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
  if (set_descriptor_flags(ends[0], false) && set_descriptor_flags(ends[1], false)) return pair;
  close_keeping_errno(pair.read_end);
  close_keeping_errno(pair.write_end);
  return std::nullopt;
}

}  // namespace

UniqueFd open_socket(int family, int type, int protocol, SocketBlocking blocking) {
  UniqueFd socket(::socket(family, type, protocol));
  if (socket.is_open() && !set_descriptor_flags(socket.get(), blocking == SocketBlocking::non_blocking)) {
    close_keeping_errno(socket);
  }
  return socket;
}

std::optional<DescriptorPair> open_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return std::nullopt;
  return flagged_pair(ends);
}

std::optional<DescriptorPair> open_socket_pair(int family, int type) {
  int ends[2] = {-1, -1};
  if (::socketpair(family, type, 0, ends) != 0) return std::nullopt;
  return flagged_pair(ends);
}

}  // namespace tarvexo::platform
