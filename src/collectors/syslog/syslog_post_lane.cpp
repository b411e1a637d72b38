#include "collectors/syslog/syslog_post_lane.hpp"

#include <utility>

namespace tarvexo::collectors::syslog {

SyslogPostLane::SyslogPostLane(SyslogItems first, std::function<void()> on_taken)
    : on_taken_(std::move(on_taken)) {
  batches_.push_back(std::move(first));
}

bool SyslogPostLane::offer(SyslogItems& batch) {
  std::lock_guard lock(mutex_);
  if (!room_locked()) return false;
  batches_.push_back(std::move(batch));
  return true;
}

bool SyslogPostLane::has_room() const {
  std::lock_guard lock(mutex_);
  return room_locked();
}

// The batch being posted and at most kSyslogBatchesQueuedBehindPost behind it.
bool SyslogPostLane::room_locked() const {
  return !ended_ && batches_.size() - delivered_ <= kSyslogBatchesQueuedBehindPost;
}

const SyslogItems& SyslogPostLane::current() const {
  std::lock_guard lock(mutex_);
  return batches_[delivered_];
}

const SyslogItems* SyslogPostLane::queued_behind() const {
  std::lock_guard lock(mutex_);
  if (ended_ || delivered_ + 1 >= batches_.size()) return nullptr;
  return &batches_[delivered_ + 1];
}

const SyslogItems* SyslogPostLane::settle(Result<void> outcome, SyslogItems* spent_out) {
  // A delivered batch is freed outside the lock, the lane's last one too.
  SyslogItems spent;
  const SyslogItems* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return nullptr;
    if (!outcome) {
      failure_ = outcome.error().message;
      ended_ = true;
      return nullptr;
    }
    spent = std::exchange(batches_[delivered_], {});
    ++delivered_;
    if (delivered_ == batches_.size()) {
      ended_ = true;
    } else {
      next = &batches_[delivered_];
    }
  }
  if (spent_out != nullptr) *spent_out = std::move(spent);
  if (next != nullptr && on_taken_) on_taken_();
  return next;
}

void SyslogPostLane::abandon(std::string why) {
  std::lock_guard lock(mutex_);
  if (!failure_ && delivered_ < batches_.size()) failure_ = std::move(why);
  ended_ = true;
}

SyslogLaneOutcome SyslogPostLane::take_outcome() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  SyslogLaneOutcome outcome;
  outcome.delivered = delivered_;
  outcome.failure = failure_;
  outcome.batches = std::exchange(batches_, {});
  return outcome;
}

std::deque<SyslogItems> SyslogPostLane::copy_undelivered() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  return {batches_.begin() + static_cast<std::ptrdiff_t>(delivered_), batches_.end()};
}

}  // namespace tarvexo::collectors::syslog
