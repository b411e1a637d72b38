#include "trust/task_slots.hpp"

#include <utility>

namespace tarvexo::trust {

TaskSlot::TaskSlot(TaskSlot&& other) noexcept : owner_(std::move(other.owner_)) {}

TaskSlot& TaskSlot::operator=(TaskSlot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

TaskSlot::~TaskSlot() { release(); }

void TaskSlot::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<TaskSlots> TaskSlots::create(std::size_t slots) {
  return std::shared_ptr<TaskSlots>(new TaskSlots(slots));
}

std::optional<TaskSlot> TaskSlots::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return TaskSlot(shared_from_this());
}

bool TaskSlots::take_or_queue(std::move_only_function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  waiters_.push_back(std::move(wake));
  return false;
}

boost::asio::awaitable<TaskSlot> TaskSlots::acquire() {
  auto self = shared_from_this();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [self](auto handler) {
        // The handler resumes the waiting coroutine; it must run on that coroutine's
        // executor, never inline on the thread that gives a slot back.
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [executor, shared_handler]() mutable {
          boost::asio::post(executor, [shared_handler]() mutable { std::move(*shared_handler)(); });
        };
        if (self->take_or_queue(wake)) wake();
      },
      boost::asio::use_awaitable);
  co_return TaskSlot(std::move(self));
}

void TaskSlots::give_back() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    // The slot passes straight to the first waiter; the count stays as it is.
    wake = std::move(waiters_.front());
    waiters_.pop_front();
  }
  wake();
}

std::size_t TaskSlots::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t TaskSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Never destroyed: a runner may still hold or wait for a slot while the process ends.
std::shared_ptr<TaskSlots> notice_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kNoticeSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> pty_session_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kPtySessionSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> file_transfer_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kFileTransferSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> background_action_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kBackgroundActionSlots));
  return *slots;
}

}  // namespace tarvexo::trust
