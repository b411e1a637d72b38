#pragma once
// A bounded queue from many producers (listener tasks on any thread) to one consumer
// coroutine, whose waits also end on a deadline or when something else wakes it.
//
// Producers only ever try: a full channel refuses the item and they go on. The
// consumer takes items in bulk and waits only when it has nothing to do:
//
//   auto channel = std::make_shared<BoundedChannel<Item>>(strand, 4000);
//   // producer, any thread:
//   channel->try_send(std::move(item));
//   // consumer, a coroutine on `strand`:
//   channel->take(items, room);
//   co_await channel->wait(next_tick, /*for_items=*/true);
//
// A wait never takes an item, so ending it early (by its deadline, a wake or an item)
// can neither lose an item nor leave the channel refusing producers. (Asio 1.81's
// concurrent_channel does both wrong: a receive cancelled while the channel is empty
// leaves it refusing every try_send until the next receive starts, which lost a line
// at every flush tick.)
//
// Waits may end early for no reason; the consumer looks at its state after every wait.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo {

template <class T>
class BoundedChannel : public std::enable_shared_from_this<BoundedChannel<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  // `consumer` is the strand the consuming coroutine runs on; a wake-up is delivered
  // there, after any wait the consumer started before it.
  BoundedChannel(boost::asio::any_io_executor consumer, std::size_t capacity)
      : consumer_(std::move(consumer)), timer_(consumer_), capacity_(capacity) {}

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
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
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      notify = std::exchange(waiting_for_items_, false);
    }
    if (notify) interrupt_wait();
    return true;
  }

  // Sends the items in order while there is room; the rest are dropped. Leaves
  // `items` empty and answers how many were taken.
  std::size_t try_send_all(std::vector<T>& items) {
    std::size_t taken = 0;
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      taken = std::min(items.size(), room_locked());
      std::move(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(taken), std::back_inserter(items_));
      if (taken > 0) notify = std::exchange(waiting_for_items_, false);
    }
    items.clear();
    if (notify) interrupt_wait();
    return taken;
  }

  // Consumer: moves up to `most` items, oldest first, to the back of `out`; answers
  // how many.
  std::size_t take(std::vector<T>& out, std::size_t most) {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(most, items_.size());
    auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
    std::move(items_.begin(), end, std::back_inserter(out));
    items_.erase(items_.begin(), end);
    return n;
  }

  // Consumer, on its strand: returns at the deadline, after a wake(), or (with
  // `for_items`) once an item is waiting; at once when that is already so.
  boost::asio::awaitable<void> wait(Clock::time_point deadline, bool for_items) {
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(wake_pending_, false) || (for_items && !items_.empty())) co_return;
      waiting_ = true;
      waiting_for_items_ = for_items;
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
  std::size_t room_locked() const { return capacity_ - std::min(capacity_, items_.size()); }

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
  std::deque<T> items_;
  bool waiting_ = false;
  bool waiting_for_items_ = false;
  bool wake_pending_ = false;
};

}  // namespace tarvexo
