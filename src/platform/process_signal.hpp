#pragma once
// Signalling a process that was looked up earlier, without reaching another process
// that took its pid in between: the hold is on the process, not on the number.

#include <sys/types.h>

#include <cstdint>

#include "foundation/file_io.hpp"
#include "foundation/result.hpp"

namespace tarvexo::platform {

struct ProcessHold {
  pid_t pid = 0;
  // A descriptor that refers to the process itself (a pidfd); not open on the Mac.
  UniqueFd handle{-1};
  // When the process started, in microseconds since the epoch; what tells it apart
  // from a later process under the same pid where there is no descriptor for it.
  std::uint64_t start_micros = 0;
};

// Takes a hold on the running process `pid`; the error is the system's text.
Result<ProcessHold> hold_process(pid_t pid);

// Sends `signal` to the held process. A process that has ended, also one whose pid
// now belongs to another, fails with the system's text for "no such process".
Result<void> signal_held_process(const ProcessHold& hold, int signal);

}  // namespace tarvexo::platform
