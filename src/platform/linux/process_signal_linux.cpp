#include "platform/process_signal.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tarvexo::platform {

Result<ProcessHold> hold_process(pid_t pid) {
  // A pidfd refers to the process it was opened for and never to a later one.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(errno_text(errno));
  ProcessHold hold;
  hold.pid = pid;
  hold.handle = UniqueFd(static_cast<int>(fd));
  return hold;
}

Result<void> signal_held_process(const ProcessHold& hold, int signal) {
  if (::syscall(SYS_pidfd_send_signal, hold.handle.get(), signal, nullptr, 0) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace tarvexo::platform
