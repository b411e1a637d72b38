#pragma once
// Children the agent starts itself (with fork, where a spawn cannot set them up):
// waiting for their exit through the runtime's reactor instead of a blocked thread,
// and keeping the agent's descriptors out of them.

#include <sys/types.h>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// A close-on-exec descriptor that becomes readable once the child `pid` has ended
// (a pidfd here, a kqueue watching for the exit on the Mac). The child is not reaped
// by it; the caller still collects it with waitpid.
Result<int> open_process_exit_descriptor(pid_t pid);

// Between fork and exec: every descriptor from `first` on is closed by the exec.
// Async-signal-safe.
void close_descriptors_on_exec_from(int first) noexcept;

}  // namespace tarvexo::platform
