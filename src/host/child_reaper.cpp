#include "host/child_reaper.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace tarvexo {

bool ChildReaper::adopt(pid_t pid) {
  bool started = false;
  try {
    std::call_once(started_, [&] {
      thread_.emplace([this] { run(); });
    });
    started = thread_.has_value();
  } catch (const std::system_error&) {
    return false;
  }
  if (!started) return false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    children_.push_back(pid);
  }
  wake_.notify_all();
  return true;
}

void ChildReaper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  // The thread cannot start any more: the once-flag is spent or never will be used
  // by an adoption that sees `stopped_`.
  std::call_once(started_, [] {});
  if (thread_) thread_->join();
}

std::size_t ChildReaper::waiting() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void ChildReaper::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (children_.empty()) {
      wake_.wait(lock, [&] { return stopped_ || !children_.empty(); });
      continue;
    }
    std::erase_if(children_, [](pid_t pid) {
      int status = 0;
      pid_t waited = 0;
      do {
        waited = ::waitpid(pid, &status, WNOHANG);
      } while (waited < 0 && errno == EINTR);
      // Ended and collected, or not a child of ours any more.
      return waited != 0;
    });
    wake_.wait_for(lock, kChildReapInterval, [&] { return stopped_; });
  }
}

ChildReaper& child_reaper() {
  static ChildReaper reaper;
  return reaper;
}

void stop_child_reaper() { child_reaper().stop(); }

}  // namespace tarvexo
