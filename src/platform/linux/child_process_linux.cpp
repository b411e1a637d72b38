#include "platform/child_process.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvexo::platform {

Result<int> open_process_exit_descriptor(pid_t pid) {
  // pidfd_open gives a close-on-exec descriptor by default.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(std::string("pidfd_open: ") + std::strerror(errno));
  return static_cast<int>(fd);
}

void close_descriptors_on_exec_from(int first) noexcept {
  ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC);
}

}  // namespace tarvexo::platform
