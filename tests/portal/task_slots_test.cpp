// The counting slots of the detached runners: taking without waiting, waiting in
// turn, and the hand-over of a freed slot to the first waiter.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "foundation/runtime.hpp"
#include "portal/task_slots.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;

TEST(TaskSlots, TryAcquireTakesUpToTheCapacityAndDroppingGivesBack) {
  auto slots = TaskSlots::create(2);
  auto first = slots->try_acquire();
  auto second = slots->try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots->try_acquire().has_value());
  EXPECT_EQ(slots->available(), 0u);

  first.reset();
  EXPECT_EQ(slots->available(), 1u);
  auto third = slots->try_acquire();
  EXPECT_TRUE(third.has_value());

  // Moving a slot hands it on without giving it back; releasing twice frees once.
  TaskSlot moved = std::move(*third);
  EXPECT_FALSE(third->held());
  EXPECT_TRUE(moved.held());
  moved.release();
  moved.release();
  EXPECT_EQ(slots->available(), 1u);
}

TEST(TaskSlots, WaitersAreServedInTurnAsSlotsComeBack) {
  Runtime runtime;
  auto slots = TaskSlots::create(1);
  auto held = slots->try_acquire();
  ASSERT_TRUE(held);

  std::mutex mutex;
  std::vector<int> order;
  auto waiter = [&](int n) -> boost::asio::awaitable<void> {
    TaskSlot slot = co_await slots->acquire();
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  ASSERT_TRUE(runtime.start());
  for (int n = 1; n <= 3; ++n) {
    boost::asio::co_spawn(runtime.executor(), waiter(n), boost::asio::detached);
    for (int i = 0; i < 200 && slots->waiting() < static_cast<std::size_t>(n); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_EQ(slots->waiting(), 3u);
  EXPECT_EQ(slots->available(), 0u);

  held.reset();
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(slots->available(), 1u);
  EXPECT_EQ(slots->waiting(), 0u);
}

TEST(TaskSlots, TheProcessCountersHaveTheirSizes) {
  EXPECT_EQ(notice_slots()->capacity(), 4u);
  EXPECT_EQ(pty_session_slots()->capacity(), 2u);
  EXPECT_EQ(file_transfer_slots()->capacity(), 2u);
  EXPECT_EQ(background_action_slots()->capacity(), 1u);
  EXPECT_EQ(background_action_slots(), background_action_slots());
  EXPECT_EQ(notice_slots(), notice_slots());
}

}  // namespace
}  // namespace tarvexo::portal
