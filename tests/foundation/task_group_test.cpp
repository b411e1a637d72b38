#include "foundation/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/runtime.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// How one member ended, set by the member itself as its last step.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<bool> cancelled{false};
};

// Waits an hour unless cancelled; marks its end whatever ends it.
asio::awaitable<void> wait_an_hour(std::shared_ptr<Ending> ending) {
  struct Mark {
    std::shared_ptr<Ending> ending;
    ~Mark() { ending->ended = true; }
  } mark{ending};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ending->cancelled = error == asio::error::operation_aborted;
}

// A coroutine of its own, so that its arguments live in its frame.
asio::awaitable<void> run_as_member(std::shared_ptr<TaskGroup> group, std::shared_ptr<Ending> ending) {
  co_await group->run(wait_an_hour(std::move(ending)));
}

TEST(TaskGroup, StopCancelsEveryMemberAndReturnsOnlyOnceAllHaveEnded) {
  Runtime runtime;
  ASSERT_TRUE(runtime.start());
  auto group = TaskGroup::create();
  auto spawned = std::make_shared<Ending>();
  auto joined = std::make_shared<Ending>();
  ASSERT_TRUE(group->spawn(runtime.executor(), wait_an_hour(spawned)));
  // A member run inside a coroutine of its own on a strand, as a server's connection is.
  asio::co_spawn(asio::make_strand(runtime.executor()), run_as_member(group, joined), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return group->running() == 2; }, 5000ms, 1ms));

  ASSERT_TRUE(runtime.run_until_complete(group->stop(), 5s));
  EXPECT_TRUE(spawned->ended && spawned->cancelled);
  EXPECT_TRUE(joined->ended && joined->cancelled);
  EXPECT_EQ(group->running(), 0u);

  // Stopped for good: nothing new starts, and a second stop returns at once.
  auto late = std::make_shared<Ending>();
  EXPECT_FALSE(group->spawn(runtime.executor(), wait_an_hour(late)));
  ASSERT_TRUE(runtime.run_until_complete(run_as_member(group, late), 5s));
  EXPECT_FALSE(late->ended);
  ASSERT_TRUE(runtime.run_until_complete(group->stop(), 5s));
}

// A stop that begins before a spawned member has started still reaches it.
TEST(TaskGroup, AStopBeforeTheMemberStartsStillEndsIt) {
  asio::io_context context;
  auto group = TaskGroup::create();
  auto ending = std::make_shared<Ending>();
  std::optional<bool> stopped;
  asio::co_spawn(context, group->stop(), [&](std::exception_ptr failure) { stopped = !failure; });
  ASSERT_TRUE(group->spawn(context.get_executor(), wait_an_hour(ending)));
  context.run_for(5s);
  ASSERT_EQ(stopped, true);
  EXPECT_TRUE(ending->ended);
}

// A member the runtime drops unfinished gives its place back all the same.
TEST(TaskGroup, AMemberDestroyedWithItsContextLeavesTheGroup) {
  auto group = TaskGroup::create();
  auto ending = std::make_shared<Ending>();
  {
    asio::io_context context;
    ASSERT_TRUE(group->spawn(context.get_executor(), wait_an_hour(ending)));
    context.run_for(20ms);
    EXPECT_EQ(group->running(), 1u);
  }
  EXPECT_TRUE(ending->ended);
  EXPECT_FALSE(ending->cancelled);
  EXPECT_EQ(group->running(), 0u);
}

}  // namespace
}  // namespace tarvexo
