#pragma once
// The asynchronous runtime: one io_context run by exactly two worker threads for the
// long-lived coroutines (supervisor, portal session, collectors, servers), and one
// pool for blocking work (file and process I/O, HTTPS transfers, detection jobs)
// that grows on demand up to kMaxBlockingThreads. A runtime laid out `split` gives
// the second worker a context of its own instead (see WorkerLayout).
//
// A coroutine never blocks a worker: it hands blocking work to `run_blocking`,
//
//   Result<CommandOutput> out = co_await run_blocking([&] {
//     return run_command_with_timeout(command, 120, "...");
//   });
//
// and resumes on its own executor with the result. An exception thrown by the work
// comes back as an error; it never crosses into the coroutine.
//
// The project builds with clang: GCC 12 may destroy a temporary twice when it is
// made inside a co_await expression (a lambda that captures by value, a string built
// on the spot, a record holding either). Naming what an awaited call takes and moving
// it in keeps the code correct under either compiler:
//
//   auto job = [request = std::move(request)] { return send(request); };
//   auto response = co_await run_blocking(std::move(job));

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/result.hpp"
#include "foundation/unique_function.hpp"

namespace tarvexo {

inline constexpr std::size_t kRuntimeWorkerThreads = 2;
inline constexpr std::size_t kMaxBlockingThreads = 512;

// What a coroutine gets when it is cancelled while its blocking work still runs;
// the work runs to its end and its result is dropped.
inline constexpr std::string_view kBlockingWorkCancelled = "cancelled";

// Threads for blocking work. A thread is started when a job arrives while every
// thread is busy, up to the cap; idle threads wait for the next job.
class BlockingPool {
 public:
  // `home` is the context of the runtime the pool belongs to, if any: its threads
  // answer `current_runtime_executor` with it.
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                        boost::asio::io_context* home = nullptr);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. False when no thread exists to run it and none could be started.
  bool submit(UniqueFunction<void()> job);

  // Stops the threads after their current job and joins them; queued jobs that did
  // not start are dropped.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void job_finished();

  boost::asio::thread_pool pool_{0};
  std::size_t max_threads_;
  boost::asio::io_context* home_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::size_t jobs_in_flight_ = 0;
  bool stopped_ = false;
};

namespace detail {

// T as a Result: Result<T> itself, void as Result<void>, anything else wrapped.
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

template <class Fn>
using BlockingResult = typename AsResult<std::invoke_result_t<Fn&>>::type;

template <class Fn>
BlockingResult<Fn> invoke_catching(Fn& fn) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return fail(std::string("blocking work failed: ") + e.what());
  } catch (...) {
    return fail("blocking work failed");
  }
}

// The pool of the runtime whose io_context the executor belongs to, or null.
BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor);

// Hands the result to the waiting handler exactly once: from the pool when the work
// ends, or at once when the waiter is cancelled.
template <class R, class Handler>
class BlockingCompletion {
 public:
  explicit BlockingCompletion(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  const Handler& handler() const { return *handler_; }

  void complete(R result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = boost::asio::get_associated_executor(*handler, work_);
    boost::asio::post(executor, [h = std::move(*handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    work_ = boost::asio::any_io_executor();
  }

 private:
  boost::asio::any_io_executor work_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class Fn, class CompletionToken>
auto async_run_on_pool(BlockingPool& pool, Fn fn, CompletionToken&& token) {
  using R = BlockingResult<Fn>;
  return boost::asio::async_initiate<CompletionToken, void(R)>(
      [&pool](auto handler, Fn work) {
        using State = BlockingCompletion<R, decltype(handler)>;
        auto state = std::make_shared<State>(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(state->handler());
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type) {
            if (auto s = weak.lock()) s->complete(fail(std::string(kBlockingWorkCancelled)));
          });
        }
        bool queued = pool.submit([state, work = std::move(work)]() mutable {
          state->complete(invoke_catching(work));
        });
        if (!queued) state->complete(fail("blocking pool unavailable"));
      },
      token, std::move(fn));
}

}  // namespace detail

// Runs `fn` on the blocking pool of the runtime the calling coroutine runs on and
// resumes with its result: a Result<T> as returned, any other T wrapped in Result<T>,
// void as Result<void>.
template <class Fn>
boost::asio::awaitable<detail::BlockingResult<Fn>> run_blocking(Fn fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  BlockingPool* pool = detail::blocking_pool_of(executor);
  if (pool == nullptr) co_return fail("no blocking pool on this executor");
  co_return co_await detail::async_run_on_pool(*pool, std::move(fn), boost::asio::use_awaitable);
}

// The same, but a cancellation while the work runs does not release the coroutine:
// it resumes only with the work's own result, for work whose end the caller must see
// (state that has to be settled before the coroutine unwinds). The cancellation stays
// recorded for the coroutine's next look at it. Asio refuses to start any wait of a
// coroutine that is already cancelled unless `this_coro::throw_if_cancelled(false)`.
template <class Fn>
boost::asio::awaitable<detail::BlockingResult<Fn>> run_blocking_to_end(Fn fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  BlockingPool* pool = detail::blocking_pool_of(executor);
  if (pool == nullptr) co_return fail("no blocking pool on this executor");
  co_return co_await detail::async_run_on_pool(
      *pool, std::move(fn),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// The executor of the runtime that owns the calling thread (one of its workers or a
// thread of its blocking pool); none on any other thread. Work on the pool uses it to
// start a long-lived task of its own on the runtime rather than on the caller's strand.
std::optional<boost::asio::any_io_executor> current_runtime_executor();

// Completes with the number of the first SIGINT or SIGTERM that arrives while it
// waits; fails when SIGINT cannot be watched (SIGTERM that cannot be is only logged).
// Cancellable.
boost::asio::awaitable<Result<int>> wait_for_stop_signal();

// How the two workers share the work.
// - shared: both run the one context, and asio hands its work to either, waking the
//   other worker whenever two handlers wait.
// - split: the first worker runs the context alone, the second a context of its own
//   (`second_executor`) with only the work a task puts there on purpose. Work posted
//   on a context then stays with its worker: a task whose handlers follow each other
//   by the thousand a second (the NetFlow collector) costs no wake of the other worker
//   for each, and hands work over only where it chooses to.
enum class WorkerLayout { shared, split };

class Runtime {
 public:
  explicit Runtime(std::size_t max_blocking_threads = kMaxBlockingThreads,
                   WorkerLayout layout = WorkerLayout::shared);
  // Stops and joins everything; coroutines still waiting are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  // The second worker's context when split; the one context when shared.
  boost::asio::any_io_executor second_executor();
  BlockingPool& blocking_pool() { return pool_; }

  // Starts the two workers; later calls do nothing. Failure to start a thread is
  // the one error.
  Result<void> start();
  // Stops the workers and the pool and joins them. Idempotent.
  void shutdown();

  // Starts the workers, spawns the coroutine on the context and blocks the calling
  // thread (never a worker) until it completes, or until `limit` has passed. An
  // exception that ends the coroutine becomes an error; a Result<T> is not nested.
  template <class T>
  typename detail::AsResult<T>::type run_until_complete(
      boost::asio::awaitable<T> task, std::optional<std::chrono::milliseconds> limit = {}) {
    if (auto started = start(); !started) return fail(started.error());
    auto future = boost::asio::co_spawn(context_, wrap(std::move(task)), boost::asio::use_future);
    if (limit && future.wait_for(*limit) != std::future_status::ready) {
      return fail("the coroutine did not complete in time");
    }
    try {
      if constexpr (std::is_void_v<T>) {
        future.get();
        return {};
      } else {
        return std::move(*future.get());
      }
    } catch (const std::exception& e) {
      return fail(std::string("coroutine failed: ") + e.what());
    } catch (...) {
      return fail("coroutine failed");
    }
  }

 private:
  // co_spawn needs a default-constructible value; std::optional gives one for every T.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  static boost::asio::awaitable<bool> wrap(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  void run_worker(std::size_t index);

  WorkerLayout layout_;
  // Declared before the pool: jobs dropped by the pool hand their waiters back to
  // the contexts, which must still exist then. The second is run only when split.
  boost::asio::io_context context_;
  boost::asio::io_context second_{1};
  BlockingPool pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> second_work_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

}  // namespace tarvexo
