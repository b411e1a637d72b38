#include "foundation/permit_pool.hpp"

#include <utility>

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

bool PermitPool::take_or_queue(UniqueFunction<void()> wake) {
  std::lock_guard lock(mutex_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  waiters_.push_back(std::move(wake));
  return false;
}

boost::asio::awaitable<Permit> PermitPool::acquire() {
  auto self = shared_from_this();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [self](auto handler) {
        // The handler resumes the waiting coroutine; it must run on that coroutine's
        // executor, never inline on the thread that gives a permit back.
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [executor, shared_handler]() mutable {
          boost::asio::post(executor, [shared_handler]() mutable { std::move(*shared_handler)(); });
        };
        if (self->take_or_queue(wake)) wake();
      },
      boost::asio::use_awaitable);
  co_return Permit(std::move(self));
}

void PermitPool::give_back() {
  UniqueFunction<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The permit passes straight to the first waiter; the count stays as it is.
    wake = std::move(waiters_.front());
    waiters_.pop_front();
  }
  wake();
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
