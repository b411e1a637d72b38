#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// The kernel's process table filtered by session; the table may grow between the
// size query and the read, so the read is retried with room to spare.
std::vector<pid_t> running_processes_in_session(pid_t session) {
  int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_SESSION, session};
  constexpr int kAttempts = 4;
  constexpr std::size_t kSpareRows = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::size_t size = 0;
    if (::sysctl(query, 4, nullptr, &size, nullptr, 0) != 0) return {};
    std::vector<struct kinfo_proc> table(size / sizeof(struct kinfo_proc) + kSpareRows);
    size = table.size() * sizeof(struct kinfo_proc);
    if (::sysctl(query, 4, table.data(), &size, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return {};
    }
    table.resize(size / sizeof(struct kinfo_proc));
    std::vector<pid_t> found;
    for (const auto& process : table) {
      if (process.kp_proc.p_stat == SZOMB) continue;
      found.push_back(process.kp_proc.p_pid);
    }
    return found;
  }
  return {};
}

}  // namespace tarvexo::platform
