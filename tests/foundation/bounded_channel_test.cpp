#include "foundation/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using IntChannel = BoundedChannel<int>;

std::shared_ptr<IntChannel> channel_on(asio::io_context& context, std::size_t capacity) {
  return std::make_shared<IntChannel>(asio::make_strand(context), capacity);
}

// Runs one wait to its end on a single-threaded context.
void wait_once(asio::io_context& context, IntChannel& channel, Clock::duration limit, bool for_items) {
  asio::co_spawn(context, channel.wait(Clock::now() + limit, for_items), asio::detached);
  context.run();
  context.restart();
}

// A wait that ended (by its deadline, a wake or an item) leaves the channel taking
// items as before: nothing is held back for the wait and no send is refused after it.
TEST(BoundedChannel, AWaitThatEndsNeverStopsTheChannelTakingItems) {
  asio::io_context context;
  auto channel = channel_on(context, 4);
  wait_once(context, *channel, 1ms, true);  // ended by its deadline, the channel empty
  EXPECT_TRUE(channel->try_send(1));
  wait_once(context, *channel, 1h, true);  // ends at once: an item waits
  channel->wake();
  wait_once(context, *channel, 1h, false);  // ends at once: a wake was pending
  EXPECT_TRUE(channel->try_send(2));
  std::vector<int> taken;
  EXPECT_EQ(channel->take(taken, 10), 2u);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
}

TEST(BoundedChannel, AFullChannelRefusesWhatDoesNotFit) {
  asio::io_context context;
  auto channel = channel_on(context, 3);
  EXPECT_TRUE(channel->try_send(1));
  EXPECT_EQ(channel->room(), 2u);
  std::vector<int> more = {2, 3, 4, 5};
  EXPECT_EQ(channel->try_send_all(more), 2u);
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(channel->room(), 0u);
  EXPECT_FALSE(channel->try_send(6));
  std::vector<int> taken;
  EXPECT_EQ(channel->take(taken, 2), 2u);
  EXPECT_EQ(channel->room(), 2u);
  EXPECT_TRUE(channel->try_send(7));
  channel->take(taken, 10);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 7}));
}

// A wait for items ends when one arrives from another thread, long before its
// deadline; a wait that does not want items sleeps on until woken.
TEST(BoundedChannel, ItemsAndWakesEndWaitsFromOtherThreads) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto channel = channel_on(context, 8);
  auto strand = asio::make_strand(context);

  auto started = Clock::now();
  auto for_items = asio::co_spawn(strand, channel->wait(Clock::now() + 1h, true), asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(channel->try_send(1));
  ASSERT_EQ(for_items.wait_for(10s), std::future_status::ready);

  auto for_wake = asio::co_spawn(strand, channel->wait(Clock::now() + 1h, false), asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(channel->try_send(2));
  EXPECT_EQ(for_wake.wait_for(50ms), std::future_status::timeout);
  channel->wake();
  ASSERT_EQ(for_wake.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - started, 1h);

  work.reset();
  runner.join();
}

// A wait for a whole batch of items is not ended by fewer (one send of several
// counts them all), but ends at once when enough already wait, and a wake still ends
// it; the ring keeps the order across its end.
TEST(BoundedChannel, AWaitForSeveralItemsEndsOnlyOnceTheyAreThere) {
  asio::io_context context;
  auto channel = channel_on(context, 4);
  bool ended = false;
  auto wait_for = [&](std::size_t at_least) {
    ended = false;
    asio::co_spawn(context, channel->wait(Clock::now() + 1h, true, at_least), [&](std::exception_ptr) { ended = true; });
    context.poll();
    context.restart();
  };
  auto poll = [&] {
    context.poll();
    context.restart();
  };
  std::vector<int> taken;
  EXPECT_TRUE(channel->try_send(0));
  channel->take(taken, 1);  // the ring's start moves on

  wait_for(3);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(channel->try_send(1));
  poll();
  EXPECT_FALSE(ended);
  std::vector<int> more = {2, 3, 4, 5};
  EXPECT_EQ(channel->try_send_front(more), 3u);
  poll();
  EXPECT_TRUE(ended);

  wait_for(3);  // three wait already
  EXPECT_TRUE(ended);
  channel->take(taken, 2);
  wait_for(3);
  EXPECT_FALSE(ended);
  channel->wake();
  poll();
  EXPECT_TRUE(ended);

  EXPECT_TRUE(channel->try_send(5));
  EXPECT_TRUE(channel->try_send(6));
  channel->take(taken, 10);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// Two producers and a consumer whose waits keep ending by a tiny deadline: every item
// is taken once, each producer's in its order.
TEST(BoundedChannel, NothingIsLostWhileWaitsKeepEnding) {
  constexpr int kPerProducer = 20000;
  asio::io_context context;
  auto channel = channel_on(context, 64);
  auto strand = asio::make_strand(context);
  std::vector<int> taken;
  bool done = false;
  auto consume = [&]() -> asio::awaitable<void> {
    while (!done) {
      channel->take(taken, 64);
      done = taken.size() == 2 * kPerProducer;
      if (!done) co_await channel->wait(Clock::now() + 50us, true);
    }
  };
  auto finished = asio::co_spawn(strand, consume(), asio::use_future);
  std::thread runner([&] { context.run(); });
  auto produce = [&](int base) {
    for (int i = 0; i < kPerProducer; ++i) {
      while (!channel->try_send(base + i)) std::this_thread::yield();
    }
  };
  std::thread first(produce, 0);
  std::thread second(produce, 1000000);
  first.join();
  second.join();
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  runner.join();
  int next_first = 0;
  int next_second = 1000000;
  for (int item : taken) {
    int& next = item < 1000000 ? next_first : next_second;
    ASSERT_EQ(item, next);
    ++next;
  }
  EXPECT_EQ(next_first, kPerProducer);
  EXPECT_EQ(next_second, 1000000 + kPerProducer);
}

// A producer that can be slowed sends what fits, keeps the rest and waits for room:
// the wait ends only once the consumer has taken enough, and in the end every item
// arrives once, in order, however the two threads interleave.
TEST(BoundedChannel, AProducerThatWaitsForRoomLosesNothing) {
  asio::io_context context;
  auto channel = channel_on(context, 3);
  std::vector<int> items = {1, 2, 3, 4, 5};
  EXPECT_EQ(channel->try_send_front(items), 3u);
  EXPECT_EQ(items, (std::vector<int>{4, 5}));

  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto producer = asio::make_strand(context);
  auto waited = asio::co_spawn(producer, channel->wait_for_room(), asio::use_future);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  std::vector<int> taken;
  channel->take(taken, 1);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(channel->try_send_front(items), 1u);
  EXPECT_EQ(items, (std::vector<int>{5}));
  // With room already, the wait ends at once.
  channel->take(taken, 10);
  auto at_once = asio::co_spawn(producer, channel->wait_for_room(), asio::use_future);
  ASSERT_EQ(at_once.wait_for(10s), std::future_status::ready);

  constexpr int kItems = 20000;
  auto produce = [&]() -> asio::awaitable<void> {
    std::vector<int> pending;
    for (int i = 6; i <= kItems; ++i) {
      pending.push_back(i);
      if (pending.size() < 7 && i < kItems) continue;  // several a turn, more than fit
      while (channel->try_send_front(pending), !pending.empty()) co_await channel->wait_for_room();
    }
  };
  std::vector<int> rest = items;  // the 5 kept above goes first
  auto sent = asio::co_spawn(producer, [&]() -> asio::awaitable<void> {
    while (channel->try_send_front(rest), !rest.empty()) co_await channel->wait_for_room();
    co_await produce();
  }, asio::use_future);
  const auto give_up = Clock::now() + 30s;
  while (taken.size() < static_cast<std::size_t>(kItems) && Clock::now() < give_up) {
    if (channel->take(taken, 2) == 0) std::this_thread::yield();
  }
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kItems));
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  work.reset();
  runner.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)], i + 1);
}

}  // namespace
}  // namespace tarvexo
