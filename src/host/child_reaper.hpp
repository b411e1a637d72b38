#pragma once
// Children the agent starts and then leaves running on their own (an installer, a
// notice card) must not stay zombies when they end. The reaper collects their exit:
// one thread, owned by the reaper, looks at the adopted children every
// kChildReapInterval and is stopped and joined when the reaper ends or is stopped.
// A child still running then is left to the system.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/owned_thread.hpp"

namespace tarvexo {

inline constexpr std::chrono::milliseconds kChildReapInterval{200};

class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper() { stop(); }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Hands the child over; false when the reaper's thread could not be started or the
  // reaper was stopped (the child is then left unreaped until the agent ends).
  bool adopt(pid_t pid);
  // Stops the thread and joins it; later adoptions are refused. Idempotent.
  void stop();
  // The children not reaped yet.
  std::size_t waiting() const;

 private:
  void run();

  // Lock order: a leaf; the thread is started and joined outside it.
  mutable std::mutex mutex_;
  // Woken by an adoption and by the stop.
  std::condition_variable wake_;
  std::vector<pid_t> children_;
  bool stopped_ = false;
  // Last: joined before the members the thread uses go.
  std::optional<OwnedThread> thread_;
  std::once_flag started_;
};

// The process's reaper; its thread ends at process exit or at `stop_child_reaper`.
ChildReaper& child_reaper();
void stop_child_reaper();

}  // namespace tarvexo
