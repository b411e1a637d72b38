#pragma once
// The one counting semaphore of the agent: connection permits of the servers, the
// slots of the runners a task round leaves running on their own, every count of work
// allowed at once. A holder keeps its permit as a `Permit`, which gives it back when
// it is dropped, so every way out of the holder frees it.
//
//   auto pool = PermitPool::create(8);
//   std::optional<Permit> maybe = pool->try_acquire();          // never waits
//   std::optional<Permit> permit = co_await pool->acquire();    // waits while all are taken
//
// A wait ends with a permit, or with none when the waiting coroutine is cancelled; a
// cancelled waiter leaves the queue, so no permit is handed to it, and a permit handed
// to a waiter that is gone before it wakes goes back to the pool. A coroutine waiting
// on a pool must not outlive the runtime it runs on: its wake-up is posted there.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/unique_function.hpp"

namespace tarvexo {

class PermitPool;

// One taken permit; moving it hands it on, dropping it gives it back.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  bool held() const { return owner_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  friend class PermitPool;
  explicit Permit(std::shared_ptr<PermitPool> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<PermitPool> owner_;
};

// A counting semaphore for threads and coroutines. Waiters are served first come,
// first served; a permit given back while someone waits goes straight to the first
// waiter.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  static std::shared_ptr<PermitPool> create(std::size_t permits);

  // A permit now, or none when all are taken.
  std::optional<Permit> try_acquire();
  // A permit, waiting in turn while all are taken; none when the wait is cancelled.
  boost::asio::awaitable<std::optional<Permit>> acquire();

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  explicit PermitPool(std::size_t permits) : capacity_(permits), free_(permits) {}
  friend class Permit;
  // One coroutine waiting in the queue: told once, with a permit or without. The
  // permit travels inside the wake-up, so a wake-up that never runs gives it back.
  struct Waiter {
    UniqueFunction<void(std::optional<Permit>)> tell;
  };

  void give_back();
  // Takes a free permit, or queues the waiter to be told when one is handed over.
  bool take_or_queue(const std::shared_ptr<Waiter>& waiter);
  // Takes a waiter out of the queue; false when a permit was handed to it already.
  bool forget(const std::shared_ptr<Waiter>& waiter);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarvexo
