#pragma once
// Writing to a pipe or socket whose reader may be gone: the failed write must come
// back as EPIPE and never end the process through SIGPIPE, whatever the process's
// handling of that signal.

#include <signal.h>

namespace tarvexo::platform {

// Holds SIGPIPE back for the calling thread while it lives, and restores the mask
// after. Where the system sends the signal to the process rather than the writing
// thread (the Mac, for sockets), a socket also needs SO_NOSIGPIPE.
class BrokenPipeHold {
 public:
  BrokenPipeHold();
  ~BrokenPipeHold();
  BrokenPipeHold(const BrokenPipeHold&) = delete;
  BrokenPipeHold& operator=(const BrokenPipeHold&) = delete;

  // Called with the errno of a failed write: takes back the SIGPIPE that an EPIPE
  // raised, unless one was already pending before the hold began.
  void write_failed(int error);

 private:
  sigset_t pipe_only_{};
  sigset_t previous_{};
  bool already_pending_ = false;
};

}  // namespace tarvexo::platform
