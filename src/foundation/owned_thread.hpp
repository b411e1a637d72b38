#pragma once
// A thread with one owner, who stops it and joins it. The owner's `request_stop` sets
// the thread's stop flag and wakes at once every wait the thread makes through its
// `StopToken`; dropping the owner, or giving it another thread, stops and joins the
// one it held. No thread of the agent is detached.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvexo {

// What a thread and its owner share: the stop flag and the waits that watch it.
struct StopState {
  std::mutex mutex;
  std::condition_variable woken;
  bool stopped = false;
};

// The thread's view of its stop flag. A default one is never stopped.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::shared_ptr<StopState> state) : state_(std::move(state)) {}

  bool stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  // Waits `period`, or less when the stop comes first; false when stopped.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> period) const {
    if (!state_) {
      std::this_thread::sleep_for(period);
      return true;
    }
    std::unique_lock lock(state_->mutex);
    return !state_->woken.wait_for(lock, period, [this] { return state_->stopped; });
  }

 private:
  std::shared_ptr<StopState> state_;
};

class OwnedThread {
 public:
  OwnedThread() = default;

  // Starts `body`, which takes the thread's `StopToken` or nothing. Throws
  // std::system_error when no thread can be started, as std::thread does.
  template <class Body>
    requires(!std::is_same_v<std::remove_cvref_t<Body>, OwnedThread>)
  explicit OwnedThread(Body&& body) : state_(std::make_shared<StopState>()) {
    if constexpr (std::is_invocable_v<std::decay_t<Body>&, StopToken>) {
      thread_ = std::thread([token = StopToken(state_), body = std::forward<Body>(body)]() mutable {
        body(std::move(token));
      });
    } else {
      thread_ = std::thread(std::forward<Body>(body));
    }
  }

  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops and joins the thread held before taking the other one.
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() { stop_and_join(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  void request_stop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
    }
    state_->woken.notify_all();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  void stop_and_join() {
    request_stop();
    join();
  }

 private:
  std::shared_ptr<StopState> state_;
  std::thread thread_;
};

}  // namespace tarvexo
