#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvexo::platform {

Result<int> open_process_exit_descriptor(pid_t pid) {
  const int queue = ::kqueue();
  if (queue < 0) return fail(std::string("kqueue: ") + std::strerror(errno));
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change {};
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) < 0) {
    const int error = errno;
    ::close(queue);
    return fail(std::string("kevent: ") + std::strerror(error));
  }
  return queue;
}

void close_descriptors_on_exec_from(int first) noexcept {
  const int limit = ::getdtablesize();
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace tarvexo::platform
