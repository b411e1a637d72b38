#pragma once
// Coroutines with one owner: every member is counted from its start to its end and
// cancelled when the owner stops the group, and the stop completes only once the last
// member has ended, so nothing the members use goes before them.
//
//   auto group = TaskGroup::create();
//   group->spawn(executor, accept_forever());        // a member on a strand of its own
//   co_await group->run(serve(std::move(socket)));    // the caller's work as a member
//   co_await group->stop();                           // cancels them all, waits for all
//
// A stopping group starts no new member: `spawn` answers false and `run` returns at
// once. A member that ignores cancellation keeps the stop waiting, as it should: its
// owner cannot let go of what it uses before it ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace tarvexo {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create();

  // Starts the task on a strand of `executor` as a member; false (nothing started)
  // once the group is stopping. What ends the task, an exception included, stays in it.
  bool spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Runs the task in the calling coroutine, on its executor, as a member, and returns
  // when it ends; at once when the group is stopping. Call it on a strand.
  boost::asio::awaitable<void> run(boost::asio::awaitable<void> task);

  // Cancels every member and completes when none is left. Once started, the caller's
  // own cancellation does not cut the wait short; a caller already cancelled resets
  // its cancellation state first (Asio starts no wait of a cancelled coroutine).
  // Later calls wait the same way.
  boost::asio::awaitable<void> stop();

  std::size_t running() const;
  bool stopping() const;

 private:
  struct Member {
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
  };
  // Gives the member's place back when the member ends, or when its frame goes with
  // the runtime.
  struct Lease {
    std::shared_ptr<TaskGroup> group;
    std::shared_ptr<Member> member;
    ~Lease();
  };
  struct IdleWaiter;

  TaskGroup() = default;
  std::shared_ptr<Member> join(const boost::asio::any_io_executor& executor);
  void leave(const std::shared_ptr<Member>& member);
  boost::asio::awaitable<void> wait_until_idle();

  // Lock order: a leaf; no member runs and nothing is posted under it.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Member>> members_;
  std::vector<std::weak_ptr<IdleWaiter>> idle_waiters_;
  bool stopping_ = false;
};

}  // namespace tarvexo
