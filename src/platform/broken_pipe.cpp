#include "platform/broken_pipe.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace tarvexo::platform {

namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

BrokenPipeHold::BrokenPipeHold() {
  sigemptyset(&pipe_only_);
  sigaddset(&pipe_only_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  already_pending_ = sigpipe_pending();
}

BrokenPipeHold::~BrokenPipeHold() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

// sigwait returns at once: the signal is known to be pending.
void BrokenPipeHold::write_failed(int error) {
  if (error != EPIPE || already_pending_ || !sigpipe_pending()) return;
  int signal_number = 0;
  sigwait(&pipe_only_, &signal_number);
}

}  // namespace tarvexo::platform
