#pragma once
// Counting slots that bound the runners a task round leaves running on their own:
// notices, remote-shell sessions, file transfers and long searches. A runner holds its slot as a
// `TaskSlot`, which gives it back when it is dropped, so every way out of a runner
// frees it.
//
//   auto slot = co_await notice_slots()->acquire();   // waits while all are taken
//   std::optional<TaskSlot> maybe = pty_session_slots()->try_acquire();  // never waits
//
// The process-wide counters live as long as the process. A coroutine waiting on one
// must not outlive the runtime it runs on: its wake-up is posted to that runtime.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo::trust {

inline constexpr std::size_t kNoticeSlots = 4;
inline constexpr std::size_t kPtySessionSlots = 2;
inline constexpr std::size_t kFileTransferSlots = 2;
// Long searches run one at a time: each reads whole files and holds a pool thread.
inline constexpr std::size_t kBackgroundActionSlots = 1;

class TaskSlots;

// One taken slot; moving it hands it on, dropping it gives it back.
class TaskSlot {
 public:
  TaskSlot() = default;
  TaskSlot(TaskSlot&& other) noexcept;
  TaskSlot& operator=(TaskSlot&& other) noexcept;
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  ~TaskSlot();

  bool held() const { return owner_ != nullptr; }
  // Gives the slot back now.
  void release();

 private:
  friend class TaskSlots;
  explicit TaskSlot(std::shared_ptr<TaskSlots> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<TaskSlots> owner_;
};

// A counting semaphore for coroutines. Waiters are served first come, first served;
// a slot given back while someone waits goes straight to the first waiter.
class TaskSlots : public std::enable_shared_from_this<TaskSlots> {
 public:
  static std::shared_ptr<TaskSlots> create(std::size_t slots);

  // A slot now, or none when all are taken.
  std::optional<TaskSlot> try_acquire();
  // A slot, waiting while all are taken.
  boost::asio::awaitable<TaskSlot> acquire();

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  explicit TaskSlots(std::size_t slots) : capacity_(slots), free_(slots) {}
  friend class TaskSlot;
  void give_back();
  // Takes a free slot, or queues `wake` to be called when one is handed over.
  bool take_or_queue(std::move_only_function<void()> wake);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::move_only_function<void()>> waiters_;
};

// The process-wide counters: 4 notices, 2 remote-shell sessions, 2 file transfers,
// 1 long search.
std::shared_ptr<TaskSlots> notice_slots();
std::shared_ptr<TaskSlots> pty_session_slots();
std::shared_ptr<TaskSlots> file_transfer_slots();
std::shared_ptr<TaskSlots> background_action_slots();

}  // namespace tarvexo::trust
