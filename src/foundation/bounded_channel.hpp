#pragma once
// A bounded queue from many producers (listener tasks on any thread) to one consumer
// coroutine, whose waits also end on a deadline or when something else wakes it.
//
// Producers try: a full channel refuses the item. A producer whose source can be
// slowed (a stream socket) may instead keep what did not fit and wait for room,
// reading no more meanwhile. The consumer takes items in bulk and waits only when it
// has nothing to do:
//
//   auto channel = std::make_shared<BoundedChannel<Item>>(strand, 4000);
//   // producer, any thread:
//   channel->try_send(std::move(item));
//   // or, a coroutine on any executor, losing nothing:
//   while (channel->try_send_front(items), !items.empty()) co_await channel->wait_for_room();
//   // consumer, a coroutine on `strand`:
//   channel->take(items, room);
//   co_await channel->wait(next_tick, /*for_items=*/true, /*at_least=*/room);
//
// A wait never takes an item, so ending it early (by its deadline, a wake or an item)
// can neither lose an item nor leave the channel refusing producers. (Asio 1.81's
// concurrent_channel does both wrong: a receive cancelled while the channel is empty
// leaves it refusing every try_send until the next receive starts, which lost a line
// at every flush tick.)
//
// Waits may end early for no reason; the consumer looks at its state after every wait.
//
// The items lie in a ring of `capacity` slots made once, so that sending and taking
// allocate nothing.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo {

template <class T>
class BoundedChannel : public std::enable_shared_from_this<BoundedChannel<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  // `consumer` is the strand the consuming coroutine runs on; a wake-up is delivered
  // there, after any wait the consumer started before it.
  BoundedChannel(boost::asio::any_io_executor consumer, std::size_t capacity)
      : consumer_(std::move(consumer)), timer_(consumer_), capacity_(capacity), slots_(capacity) {}

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Items a send could still place now; a producer may skip work whose result a full
  // channel would refuse.
  std::size_t room() const {
    std::lock_guard lock(mutex_);
    return room_locked();
  }

  // One attempt; false when the channel is full (the item is dropped).
  bool try_send(T item) {
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      if (count_ >= capacity_) return false;
      push_locked(std::move(item));
      notify = consumer_wants_locked();
    }
    if (notify) interrupt_wait();
    return true;
  }

  // Sends the items in order while there is room; the rest are dropped. Leaves
  // `items` empty and answers how many were taken.
  std::size_t try_send_all(std::vector<T>& items) {
    std::size_t taken = try_send_front(items);
    items.clear();
    return taken;
  }

  // Sends items from the front of `items`, in order, while there is room; those are
  // removed and the rest stay. Answers how many were sent.
  std::size_t try_send_front(std::vector<T>& items) {
    std::size_t taken = 0;
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      taken = std::min(items.size(), room_locked());
      for (std::size_t i = 0; i < taken; ++i) push_locked(std::move(items[i]));
      if (taken > 0) notify = consumer_wants_locked();
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(taken));
    if (notify) interrupt_wait();
    return taken;
  }

  // Producer, a coroutine on a strand (or a one-thread context): returns once the
  // channel has room for a good share of its capacity (a waiting producer is not woken
  // for every item taken), at once when it has. The wait is a timer of the producer's
  // own, which the consumer's take ends; the channel keeps only a weak reference to it,
  // so a producer still waiting when its executor goes away is simply destroyed.
  boost::asio::awaitable<void> wait_for_room() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, Clock::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (room_locked() >= room_mark()) co_return;
      room_waiters_.push_back(timer);
    }
    (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Consumer: moves up to `most` items, oldest first, to the back of `out`; answers
  // how many. Producers waiting for room are resumed once there is enough.
  std::size_t take(std::vector<T>& out, std::size_t most) {
    std::vector<std::weak_ptr<boost::asio::steady_timer>> resume;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = std::min(most, count_);
      out.reserve(out.size() + n);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(slots_[head_]));
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
      }
      count_ -= n;
      if (!room_waiters_.empty() && room_locked() >= room_mark()) resume = std::exchange(room_waiters_, {});
    }
    for (auto& waiter : resume) {
      // The timer belongs to the producer's strand. Moving its expiry into the past
      // ends the wait even when it has not started yet.
      if (auto timer = waiter.lock()) {
        boost::asio::post(timer->get_executor(), [timer] { timer->expires_at(Clock::time_point::min()); });
      }
    }
    return n;
  }

  // Consumer, on its strand: returns at the deadline, after a wake(), or (with
  // `for_items`) once `at_least` items are waiting (a consumer that acts only on a
  // whole batch is not woken for each item); at once when that is already so.
  boost::asio::awaitable<void> wait(Clock::time_point deadline, bool for_items, std::size_t at_least = 1) {
    {
      std::lock_guard lock(mutex_);
      at_least = std::clamp<std::size_t>(at_least, 1, std::max<std::size_t>(capacity_, 1));
      if (std::exchange(wake_pending_, false) || (for_items && count_ >= at_least)) co_return;
      waiting_ = true;
      waiting_for_items_ = for_items;
      wanted_items_ = at_least;
    }
    timer_.expires_at(deadline);
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    waiting_ = false;
    waiting_for_items_ = false;
    wake_pending_ = false;
  }

  // Any thread: ends the consumer's current wait, or its next one at once. Whoever
  // wakes the consumer changes the state it should look at first.
  void wake() {
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      wake_pending_ = true;
      notify = std::exchange(waiting_, false);
      waiting_for_items_ = false;
    }
    if (notify) interrupt_wait();
  }

 private:
  std::size_t room_locked() const { return capacity_ - std::min(capacity_, count_); }

  // Only while there is room.
  void push_locked(T item) {
    std::size_t tail = head_ + count_;
    if (tail >= capacity_) tail -= capacity_;
    slots_[tail] = std::move(item);
    ++count_;
  }

  // Whether the consumer waits for what is now there; it is then woken once.
  bool consumer_wants_locked() {
    if (!waiting_for_items_ || count_ < wanted_items_) return false;
    waiting_for_items_ = false;
    return true;
  }
  // The room a waiting producer is resumed at: a quarter of the capacity.
  std::size_t room_mark() const { return std::max<std::size_t>(capacity_ / 4, 1); }

  // The timer belongs to the consumer's strand; the cancel runs there. A cancel that
  // arrives after the wait it was meant for ended only cuts a later wait short.
  void interrupt_wait() {
    boost::asio::post(consumer_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }

  boost::asio::any_io_executor consumer_;
  boost::asio::steady_timer timer_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<T> slots_;
  std::size_t head_ = 0;   // the oldest item's slot
  std::size_t count_ = 0;
  bool waiting_ = false;
  bool waiting_for_items_ = false;
  std::size_t wanted_items_ = 1;
  bool wake_pending_ = false;
  // The timers of producers waiting for room.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> room_waiters_;
};

}  // namespace tarvexo
