// The agent's counting semaphore: taking up to the limit, waiting in turn, giving
// back on every way out, and a cancelled wait that neither keeps nor loses a permit.
// Waits run on one io_context driven by the test, so every interleaving is chosen.
#include "foundation/permit_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvexo {
namespace {

namespace asio = boost::asio;

// What one waiting coroutine saw: whether its wait ended, and with a permit or not.
struct WaitSeen {
  bool ended = false;
  bool got_permit = false;
};

// A coroutine that waits for a permit, notes the outcome and `order`, and then drops
// what it got (giving it back).
asio::awaitable<void> wait_for(std::shared_ptr<PermitPool> pool, WaitSeen& seen, std::vector<int>* order, int n) {
  std::optional<Permit> permit = co_await pool->acquire();
  seen.ended = true;
  seen.got_permit = permit.has_value() && permit->held();
  if (order != nullptr) order->push_back(n);
}

TEST(PermitPool, TakesUpToItsLimitAndAPermitGoesBackOnceWhenDroppedOrReleased) {
  auto pool = PermitPool::create(2);
  auto first = pool->try_acquire();
  auto second = pool->try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(pool->try_acquire().has_value());
  EXPECT_EQ(pool->available(), 0u);

  first.reset();
  EXPECT_EQ(pool->available(), 1u);
  auto third = pool->try_acquire();
  ASSERT_TRUE(third.has_value());

  // Moving a permit hands it on without giving it back; releasing twice frees once.
  Permit moved = std::move(*third);
  EXPECT_FALSE(third->held());
  EXPECT_TRUE(moved.held());
  moved.release();
  moved.release();
  EXPECT_EQ(pool->available(), 1u);
  // Assigning over a held permit gives the old one back.
  auto fourth = pool->try_acquire();
  ASSERT_TRUE(fourth.has_value());
  *second = std::move(*fourth);
  EXPECT_EQ(pool->available(), 1u);
  EXPECT_EQ(pool->capacity(), 2u);
}

TEST(PermitPool, WaitersAreServedFirstComeFirstServedAsPermitsComeBack) {
  asio::io_context context;
  auto pool = PermitPool::create(1);
  auto held = pool->try_acquire();
  ASSERT_TRUE(held);

  std::vector<int> order;
  std::vector<WaitSeen> seen(3);
  for (int n = 0; n < 3; ++n) asio::co_spawn(context, wait_for(pool, seen[n], &order, n), asio::detached);
  context.poll();
  EXPECT_EQ(pool->waiting(), 3u);
  EXPECT_TRUE(order.empty());

  // Each waiter drops its permit as it ends, which hands it to the next in line.
  held.reset();
  EXPECT_EQ(pool->available(), 0u) << "a permit given back while someone waits goes to the waiter";
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const WaitSeen& one : seen) EXPECT_TRUE(one.got_permit);
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(pool->available(), 1u);
}

TEST(PermitPool, AWaitWithAFreePermitTakesItAtOnce) {
  asio::io_context context;
  auto pool = PermitPool::create(1);
  WaitSeen seen;
  asio::co_spawn(context, wait_for(pool, seen, nullptr, 0), asio::detached);
  context.poll();
  EXPECT_TRUE(seen.got_permit);
  EXPECT_EQ(pool->available(), 1u);
}

TEST(PermitPool, ACancelledWaiterLeavesTheQueueAndThePermitGoesToTheNext) {
  asio::io_context context;
  auto pool = PermitPool::create(1);
  auto held = pool->try_acquire();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  WaitSeen cancelled;
  WaitSeen next;
  asio::co_spawn(context, wait_for(pool, cancelled, nullptr, 0),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(context, wait_for(pool, next, nullptr, 1), asio::detached);
  context.poll();
  ASSERT_EQ(pool->waiting(), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(cancelled.ended);
  EXPECT_FALSE(cancelled.got_permit);
  EXPECT_EQ(pool->waiting(), 1u);

  held.reset();
  context.poll();
  EXPECT_TRUE(next.got_permit);
  EXPECT_EQ(pool->available(), 1u);
}

TEST(PermitPool, ACancelThatComesAfterThePermitWasHandedOverLosesNothing) {
  asio::io_context context;
  auto pool = PermitPool::create(1);
  auto held = pool->try_acquire();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  WaitSeen seen;
  asio::co_spawn(context, wait_for(pool, seen, nullptr, 0), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  context.poll();
  // The permit is handed over (its wake-up posted), then the wait is cancelled before
  // the waiter runs: the waiter still gets the permit, and gives it back.
  held.reset();
  cancel.emit(asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(seen.got_permit);
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(pool->available(), 1u);
}

TEST(PermitPool, APermitHandedToAWaiterThatNeverWakesGoesBack) {
  auto pool = PermitPool::create(1);
  auto held = pool->try_acquire();
  ASSERT_TRUE(held);
  WaitSeen seen;
  {
    asio::io_context context;
    asio::co_spawn(context, wait_for(pool, seen, nullptr, 0), asio::detached);
    context.poll();
    ASSERT_EQ(pool->waiting(), 1u);
    held.reset();  // the wake-up is posted to a runtime that never runs it again
  }
  EXPECT_FALSE(seen.ended);
  EXPECT_EQ(pool->available(), 1u);
}

}  // namespace
}  // namespace tarvexo
