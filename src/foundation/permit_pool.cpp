#include "foundation/permit_pool.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>

namespace tarvexo {

Permit::Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<PermitPool> PermitPool::create(std::size_t permits) {
  return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::optional<Permit> PermitPool::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(shared_from_this());
}

bool PermitPool::take_or_queue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  waiters_.push_back(waiter);
  return false;
}

bool PermitPool::forget(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  const auto queued = std::ranges::find(waiters_, waiter);
  if (queued == waiters_.end()) return false;
  waiters_.erase(queued);
  return true;
}

boost::asio::awaitable<std::optional<Permit>> PermitPool::acquire() {
  namespace asio = boost::asio;
  auto self = shared_from_this();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Permit>)>(
      [self](auto handler) {
        // The handler resumes the waiting coroutine; it runs on that coroutine's
        // executor, never inline on the thread that gives a permit back or cancels.
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->tell = [executor, slot, handler = std::move(handler)](std::optional<Permit> permit) mutable {
          asio::post(executor, [slot, handler = std::move(handler), permit = std::move(permit)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(permit));
          });
        };
        if (self->take_or_queue(waiter)) {
          waiter->tell(Permit(self));
          return;
        }
        if (slot.is_connected()) {
          // A cancellation that finds the waiter still queued takes it out; one that
          // comes after a permit was handed over changes nothing.
          slot.assign([weak = std::weak_ptr<PermitPool>(self), waiter](asio::cancellation_type) {
            auto pool = weak.lock();
            if (pool && pool->forget(waiter)) waiter->tell(std::nullopt);
          });
        }
      },
      asio::use_awaitable);
}

void PermitPool::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the first waiter; the count stays as it is.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->tell(Permit(shared_from_this()));
}

std::size_t PermitPool::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t PermitPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tarvexo
