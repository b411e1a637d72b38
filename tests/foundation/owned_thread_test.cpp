#include "foundation/owned_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

namespace tarvexo {
namespace {

using namespace std::chrono_literals;

// A wait long enough that a test only ends if the stop cuts it short.
constexpr auto kForever = std::chrono::hours(24);

TEST(OwnedThread, AStopRequestEndsAWaitAtOnce) {
  std::promise<bool> woke;
  auto outcome = woke.get_future();
  std::promise<void> waiting;
  auto started = waiting.get_future();
  OwnedThread thread([&](StopToken stop) {
    waiting.set_value();
    woke.set_value(stop.sleep_for(kForever));
  });
  started.wait();
  thread.request_stop();
  EXPECT_FALSE(outcome.get());  // false: it ended for the stop
  thread.join();
  EXPECT_FALSE(thread.joinable());
}

TEST(OwnedThread, AStopRequestedBeforeTheWaitIsSeen) {
  std::promise<void> stopped;
  auto requested = stopped.get_future();
  std::atomic<bool> slept_through{true};
  OwnedThread thread([&](StopToken stop) {
    requested.wait();
    EXPECT_TRUE(stop.stop_requested());
    slept_through = stop.sleep_for(kForever);
  });
  thread.request_stop();
  stopped.set_value();
  thread.join();
  EXPECT_FALSE(slept_through);
}

TEST(OwnedThread, DroppingTheOwnerStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    OwnedThread thread([&](StopToken stop) {
      while (stop.sleep_for(kForever)) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(OwnedThread, TakingAnotherThreadStopsAndJoinsTheOneHeld) {
  std::atomic<int> ended{0};
  auto body = [&](StopToken stop) {
    while (stop.sleep_for(kForever)) {
    }
    ++ended;
  };
  OwnedThread held(body);
  held = OwnedThread(body);
  EXPECT_EQ(ended, 1);
  OwnedThread moved(std::move(held));
  EXPECT_FALSE(held.joinable());
  EXPECT_TRUE(moved.joinable());
  moved.stop_and_join();
  EXPECT_EQ(ended, 2);
}

TEST(OwnedThread, ABodyWithoutATokenRunsToItsEnd) {
  std::atomic<bool> ran{false};
  OwnedThread thread([&] { ran = true; });
  thread.join();
  EXPECT_TRUE(ran);
  OwnedThread none;
  EXPECT_FALSE(none.joinable());
  none.stop_and_join();  // nothing to stop
}

TEST(StopToken, ADefaultTokenIsNeverStopped) {
  const StopToken never;
  EXPECT_FALSE(never.stop_requested());
  EXPECT_TRUE(never.sleep_for(1ms));
}

}  // namespace
}  // namespace tarvexo
