#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvexo::platform {

UniqueFd open_socket(int family, int type, int protocol, SocketBlocking blocking) {
  const int flags = SOCK_CLOEXEC | (blocking == SocketBlocking::non_blocking ? SOCK_NONBLOCK : 0);
  return UniqueFd(::socket(family, type | flags, protocol));
}

std::optional<DescriptorPair> open_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return DescriptorPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::optional<DescriptorPair> open_socket_pair(int family, int type) {
  int ends[2] = {-1, -1};
  if (::socketpair(family, type | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  return DescriptorPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace tarvexo::platform
