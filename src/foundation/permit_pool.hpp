#pragma once
// The one counting semaphore of the agent: connection permits of the servers, the
// slots of the runners a task round leaves running on their own, every count of work
// allowed at once. A holder keeps its permit as a `Permit`, which gives it back when
// it is dropped, so every way out of the holder frees it.
//
//   auto pool = PermitPool::create(8);
//   std::optional<Permit> maybe = pool->try_acquire();   // never waits
//   Permit permit = co_await pool->acquire();             // waits while all are taken
//
// A coroutine waiting on a pool must not outlive the runtime it runs on: its wake-up
// is posted to that runtime.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
  // A permit, waiting while all are taken.
  boost::asio::awaitable<Permit> acquire();

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  explicit PermitPool(std::size_t permits) : capacity_(permits), free_(permits) {}
  friend class Permit;
  void give_back();
  // Takes a free permit, or queues `wake` to be called when one is handed over.
  bool take_or_queue(UniqueFunction<void()> wake);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<UniqueFunction<void()>> waiters_;
};

}  // namespace tarvexo
