#include "foundation/task_group.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo {
namespace asio = boost::asio;

// The timer a stop sleeps on, on the strand the wake-up is posted to, so that the
// wake-up never races with the wait being started.
struct TaskGroup::IdleWaiter {
  asio::any_io_executor strand;
  asio::steady_timer timer;
  explicit IdleWaiter(asio::any_io_executor on) : strand(on), timer(std::move(on)) {}
};

std::shared_ptr<TaskGroup> TaskGroup::create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

TaskGroup::Lease::~Lease() { group->leave(member); }

std::shared_ptr<TaskGroup::Member> TaskGroup::join(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (stopping_) return nullptr;
  auto member = std::make_shared<Member>();
  member->executor = executor;
  members_.push_back(member);
  return member;
}

void TaskGroup::leave(const std::shared_ptr<Member>& member) {
  std::vector<std::shared_ptr<IdleWaiter>> wake;
  {
    std::lock_guard lock(mutex_);
    std::erase(members_, member);
    if (!members_.empty()) return;
    for (const auto& waiter : idle_waiters_) {
      if (auto alive = waiter.lock()) wake.push_back(std::move(alive));
    }
    idle_waiters_.clear();
  }
  for (auto& waiter : wake) {
    asio::post(waiter->strand, [waiter] { waiter->timer.cancel(); });
  }
}

bool TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor);
  auto member = join(strand);
  if (!member) return false;
  // Made in place: a copy going out of scope would give the place back too early.
  auto lease = std::shared_ptr<Lease>(new Lease{shared_from_this(), member});
  // Started on the member's strand, where a stop emits its signal: a stop that came
  // between the join and the start finds no one listening, so the start looks again.
  asio::post(strand, [lease, task = std::move(task)]() mutable {
    const auto& member = lease->member;
    asio::co_spawn(member->executor, std::move(task),
                   asio::bind_cancellation_slot(member->signal.slot(), [lease](std::exception_ptr) {}));
    if (lease->group->stopping()) member->signal.emit(asio::cancellation_type::terminal);
  });
  return true;
}

asio::awaitable<void> TaskGroup::run(asio::awaitable<void> task) {
  // The join and the start happen in one turn of the caller's strand, before any
  // signal a stop posts there.
  auto executor = co_await asio::this_coro::executor;
  auto member = join(executor);
  if (!member) co_return;
  const Lease lease{shared_from_this(), member};
  auto token = asio::bind_cancellation_slot(member->signal.slot(), asio::as_tuple(asio::use_awaitable));
  // What ended the task stays in it.
  (void)co_await asio::co_spawn(executor, std::move(task), token);
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

bool TaskGroup::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

asio::awaitable<void> TaskGroup::wait_until_idle() {
  auto waiter = std::make_shared<IdleWaiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(std::chrono::steady_clock::time_point::max());
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (members_.empty()) co_return;
      idle_waiters_.push_back(waiter);
    }
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> TaskGroup::stop() {
  std::vector<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    members = members_;
  }
  // Each signal is emitted on its member's strand, where its slot is used.
  for (auto& member : members) {
    asio::post(member->executor, [member] { member->signal.emit(asio::cancellation_type::terminal); });
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
  (void)co_await asio::co_spawn(strand, wait_until_idle(), token);
}

}  // namespace tarvexo
