#include "detection/fim/change_notifier.hpp"

#include <gtest/gtest.h>

namespace tarvexo::detection::fim {
namespace {

TEST(FileChangeNotifier, WakesTheCurrentWaitersOnceAndRemembersNothing) {
  FileChangeNotifier notifier;
  int first = 0;
  int second = 0;
  int gone = 0;
  notifier.subscribe([&] { ++first; });
  notifier.subscribe([&] { ++second; });
  notifier.unsubscribe(notifier.subscribe([&] { ++gone; }));
  notifier.notify();
  notifier.notify();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(gone, 0);

  // A signal with nobody waiting is not kept for the next waiter.
  int late = 0;
  notifier.subscribe([&] { ++late; });
  EXPECT_EQ(late, 0);
  notifier.notify();
  EXPECT_EQ(late, 1);
}

TEST(FileChangeNotifier, AWaiterMaySubscribeAgainFromItsWake) {
  FileChangeNotifier notifier;
  int wakes = 0;
  std::function<void()> wake = [&] {
    ++wakes;
    notifier.subscribe(wake);
  };
  notifier.subscribe(wake);
  notifier.notify();
  notifier.notify();
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace tarvexo::detection::fim
