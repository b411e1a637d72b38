#pragma once
// Children the agent starts itself (with fork, where a spawn cannot set them up):
// waiting for their exit through the runtime's reactor instead of a blocked thread,
// and keeping the agent's descriptors out of them.

#include <sys/types.h>

#include <vector>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// A close-on-exec descriptor that becomes readable once the child `pid` has ended
// (a pidfd here, a kqueue watching for the exit on the Mac). The child is not reaped
// by it; the caller still collects it with waitpid.
Result<int> open_process_exit_descriptor(pid_t pid);

// Between fork and exec: every descriptor from `first` on is closed by the exec.
// Async-signal-safe.
void close_descriptors_on_exec_from(int first) noexcept;

// The processes of session `session` that are still running (those that ended but
// are not yet collected are left out). A process group is not enough to find the
// work a session started: a job-control shell puts each job in a group of its own.
std::vector<pid_t> running_processes_in_session(pid_t session);

}  // namespace tarvexo::platform
