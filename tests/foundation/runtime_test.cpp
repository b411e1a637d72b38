#include "foundation/runtime.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <latch>
#include <set>
#include <vector>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLimit = 10s;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, RunUntilCompleteGivesTheCoroutinesValue) {
  Runtime runtime;
  auto plain = runtime.run_until_complete([]() -> asio::awaitable<int> { co_return 7; }(), kLimit);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 7);

  // A Result is handed back as it is, not nested.
  auto failed = runtime.run_until_complete(
      []() -> asio::awaitable<Result<int>> { co_return fail("no"); }(), kLimit);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no");

  auto thrown = runtime.run_until_complete(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      kLimit);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

TEST(Runtime, ExactlyTwoWorkersRunTheContext) {
  Runtime runtime;
  std::mutex mutex;
  std::set<std::thread::id> ids;
  // Two handlers that wait for each other can only finish on two threads at once.
  std::latch both(2);
  std::latch done(40);
  for (int i = 0; i < 40; ++i) {
    asio::post(runtime.context(), [&, i] {
      if (i < 2) both.arrive_and_wait();
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      done.count_down();
    });
  }
  ASSERT_TRUE(runtime.start());
  done.wait();
  EXPECT_EQ(ids.size(), kRuntimeWorkerThreads);
}

// Split, each context has a worker of its own: work posted on one runs on its worker
// only, even while that worker is held, and a coroutine on the second context still
// has the blocking pool. Shared, the second executor is the one context.
TEST(Runtime, SplitWorkersEachRunTheirOwnContext) {
  Runtime runtime(kMaxBlockingThreads, WorkerLayout::split);
  ASSERT_TRUE(runtime.start());
  auto thread_of = [](asio::any_io_executor executor) {
    std::promise<std::thread::id> id;
    asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  const auto first = thread_of(runtime.executor());
  const auto second = thread_of(runtime.second_executor());
  EXPECT_NE(first, second);

  // The first worker is held until the second has run ten handlers posted after the
  // hold: none of them may wait for the first worker.
  std::latch released(1);
  std::promise<void> held;
  asio::post(runtime.executor(), [&] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  std::latch ten(10);
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 10; ++i) {
    asio::post(runtime.second_executor(), [&] {
      ran_on.insert(std::this_thread::get_id());
      ten.count_down();
    });
  }
  ten.wait();
  released.count_down();
  EXPECT_EQ(ran_on, std::set{second});
  EXPECT_EQ(thread_of(runtime.executor()), first);

  auto pooled = asio::co_spawn(
      runtime.second_executor(),
      []() -> asio::awaitable<Result<int>> { co_return co_await run_blocking([] { return 5; }); }(),
      asio::use_future);
  ASSERT_EQ(pooled.wait_for(kLimit), std::future_status::ready);
  auto value = pooled.get();
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(*value, 5);

  Runtime shared;
  EXPECT_TRUE(shared.second_executor() == shared.executor());
}

TEST(RunBlocking, RunsOffTheWorkersAndResumesWithTheResult) {
  Runtime runtime;
  auto result = runtime.run_until_complete(
      []() -> asio::awaitable<Result<bool>> {
        auto worker = std::this_thread::get_id();
        Result<std::thread::id> pool_thread =
            co_await run_blocking([] { return std::this_thread::get_id(); });
        if (!pool_thread) co_return fail(pool_thread.error());
        co_return *pool_thread != worker;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
}

TEST(RunBlocking, ResultsVoidAndExceptions) {
  Runtime runtime;
  auto result = runtime.run_until_complete(
      []() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        Result<int> failed = co_await run_blocking([]() -> Result<int> { return fail("refused"); });
        seen.push_back(failed ? "value" : failed.error().message);
        Result<void> done = co_await run_blocking([] {});
        seen.push_back(done ? "done" : done.error().message);
        Result<int> thrown = co_await run_blocking([]() -> int { throw std::runtime_error("io"); });
        seen.push_back(thrown ? "value" : thrown.error().message);
        auto move_only = std::make_unique<int>(5);
        auto owning = [p = std::move(move_only)] { return *p; };
        Result<int> moved = co_await run_blocking(std::move(owning));
        seen.push_back(moved ? std::to_string(*moved) : moved.error().message);
        co_return seen;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<std::string>{"refused", "done", "blocking work failed: io", "5"}));
}

TEST(RunBlocking, BlockingWorkDoesNotHoldTheWorkers) {
  Runtime runtime;
  // Four jobs wait for a promise that only a coroutine on the context keeps; with a
  // blocked worker the promise would never be kept.
  auto result = runtime.run_until_complete(
      []() -> asio::awaitable<int> {
        auto promise = std::make_shared<std::promise<int>>();
        std::shared_future<int> value = promise->get_future().share();
        auto ex = co_await asio::this_coro::executor;
        int total = 0;
        asio::co_spawn(ex, [promise]() -> asio::awaitable<void> {
          co_await sleep_for(50ms);
          promise->set_value(1);
        }, asio::detached);
        auto job = [value] { return value.get(); };
        auto [a, b] = co_await (run_blocking(job) && run_blocking(job));
        total += *a + *b;
        co_return total;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 2);
}

TEST(RunBlocking, PoolGrowsForConcurrentJobsUpToItsCap) {
  constexpr int kCap = 4;
  Runtime runtime(kCap);
  ASSERT_TRUE(runtime.start());
  // The first kCap jobs wait until all of them run at the same time, which needs a
  // thread each; they give up after a while so that a failure cannot hang the test.
  std::atomic<int> arrived{0};
  std::atomic<int> saw_all{0};
  auto job = [&] {
    if (arrived.fetch_add(1) >= kCap) return;
    auto deadline = Clock::now() + 5s;
    while (arrived.load() < kCap && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (arrived.load() >= kCap) ++saw_all;
  };
  std::vector<std::future<Result<void>>> jobs;
  for (int i = 0; i < kCap * 2; ++i) {
    jobs.push_back(asio::co_spawn(runtime.context(), run_blocking(job), asio::use_future));
  }
  for (auto& j : jobs) {
    ASSERT_EQ(j.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(j.get().has_value());
  }
  EXPECT_EQ(saw_all.load(), kCap);
  EXPECT_LE(runtime.blocking_pool().thread_count(), static_cast<std::size_t>(kCap));
}

TEST(RunBlocking, CancelledWaiterResumesAtOnceAndTheWorkRunsOn) {
  Runtime runtime;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  auto result = runtime.run_until_complete(
      [finished]() -> asio::awaitable<bool> {
        auto slow = [finished] {
          std::this_thread::sleep_for(1500ms);
          *finished = true;
          return 1;
        };
        auto outcome = co_await (run_blocking(std::move(slow)) || sleep_for(50ms));
        co_return outcome.index() == 1;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(finished->load());
}

TEST(RunBlocking, WorkRunToItsEndHoldsTheCancelledWaiter) {
  Runtime runtime;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = runtime.run_until_complete(
      [finished]() -> asio::awaitable<bool> {
        auto slow = [finished] {
          std::this_thread::sleep_for(300ms);
          *finished = true;
          return 1;
        };
        // The timer wins and cancels its partner, which still waits for the work.
        auto outcome = co_await (run_blocking_to_end(std::move(slow)) || sleep_for(50ms));
        co_return outcome.index() == 1;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_TRUE(finished->load());
}

TEST(RunBlocking, WithoutARuntimeIsAnError) {
  asio::io_context bare;
  auto future = asio::co_spawn(bare, run_blocking([] { return 1; }), asio::use_future);
  bare.run();
  Result<int> result = future.get();
  EXPECT_FALSE(result.has_value());
}

TEST(RunBlocking, WorkersAndPoolThreadsKnowTheirRuntime) {
  Runtime runtime;
  EXPECT_FALSE(current_runtime_executor());
  const asio::any_io_executor expected = runtime.executor();
  auto is_runtime = [expected] {
    auto executor = current_runtime_executor();
    return executor && *executor == expected;
  };
  auto result = runtime.run_until_complete(
      [](auto is_runtime) -> asio::awaitable<int> {
        const bool on_worker = is_runtime();
        Result<bool> on_pool = co_await run_blocking(is_runtime);
        co_return (on_worker ? 1 : 0) + (on_pool.value_or(false) ? 2 : 0);
      }(is_runtime),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, 3) << "1: a worker knows it, 2: a pool thread knows it";

  BlockingPool bare_pool(1);
  std::promise<bool> knows;
  ASSERT_TRUE(bare_pool.submit([&] { knows.set_value(current_runtime_executor().has_value()); }));
  EXPECT_FALSE(knows.get_future().get());
}

TEST(StopSignal, SigtermEndsTheWait) {
  Runtime runtime;
  auto result = runtime.run_until_complete(
      []() -> asio::awaitable<Result<int>> {
        auto [signal, raised] = co_await (wait_for_stop_signal() && []() -> asio::awaitable<int> {
          co_await sleep_for(100ms);
          co_return ::raise(SIGTERM);
        }());
        (void)raised;
        co_return signal;
      }(),
      kLimit);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, SIGTERM);
}

}  // namespace
}  // namespace tarvexo
