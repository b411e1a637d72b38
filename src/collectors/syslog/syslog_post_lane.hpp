#pragma once
// The batch a post has out and, queued behind it, a few more, which the post takes up
// as soon as the one before is delivered, without a round trip through the forwarding
// loop. Still one post at a time, in order: the first failure ends the lane, and what
// was queued behind the failed batch goes back into the pending queue with it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "collectors/syslog/syslog_item.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

// Batches queued behind the one being posted.
inline constexpr std::size_t kSyslogBatchesQueuedBehindPost = 2;

// What the lane did, read by the loop once its transfer is over.
struct SyslogLaneOutcome {
  std::size_t delivered = 0;               // the first `delivered` batches arrived
  std::optional<std::string> failure;      // why batch number `delivered` did not
  std::deque<SyslogItems> batches;         // every batch offered, in order (emptied once delivered)
};

class SyslogPostLane {
 public:
  // `on_taken` runs (where the post runs) each time a queued batch goes out, so the
  // loop can queue another.
  SyslogPostLane(SyslogItems first, std::function<void()> on_taken);
  SyslogPostLane(const SyslogPostLane&) = delete;
  SyslogPostLane& operator=(const SyslogPostLane&) = delete;

  // Loop: queues `batch` behind the others. False, with `batch` untouched, once the
  // lane has ended or holds as many as it may.
  bool offer(SyslogItems& batch);
  // Whether another offer could be taken now.
  bool has_room() const;

  // Post: the batch to post now; it stays alive and unchanged until settled.
  const SyslogItems& current() const;
  // Post: the batch queued right behind the current one, if any; it stays alive and
  // unchanged until settled. The post writes its body while the current one is out.
  const SyslogItems* queued_behind() const;
  // Post: the outcome of the current batch. Answers the next batch to post, or
  // null when the lane ends here (a failure, or nothing queued). A delivered batch
  // is moved to `spent` when given (the post frees it once the next one is out),
  // freed here otherwise.
  const SyslogItems* settle(Result<void> outcome, SyslogItems* spent = nullptr);
  // The post ended without settling (it threw): the current batch failed.
  void abandon(std::string why);

  // Loop, once the post is over.
  SyslogLaneOutcome take_outcome();
  // Loop, while the post may still be running (the orderly stop): copies of the
  // batches not yet known to be delivered, oldest first. Ends the lane.
  std::deque<SyslogItems> copy_undelivered();

 private:
  bool room_locked() const;

  mutable std::mutex mutex_;
  std::function<void()> on_taken_;
  // Appending never moves the batches already here, which the post reads.
  std::deque<SyslogItems> batches_;
  std::size_t delivered_ = 0;
  std::optional<std::string> failure_;
  bool ended_ = false;
};

}  // namespace tarvexo::collectors::syslog
