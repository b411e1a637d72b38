#include "foundation/runtime.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>

#include "foundation/log.hpp"

namespace tarvexo {
namespace {

constexpr std::string_view kLogTarget = "tarvexo_core::runtime";

// The context of the runtime whose worker or blocking thread this is.
thread_local boost::asio::io_context* t_runtime_context = nullptr;

// Lets a coroutine find the blocking pool of the runtime it runs on from nothing but
// its executor.
class BlockingPoolLink : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPoolLink;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolLink(boost::asio::execution_context& context, BlockingPool* pool = nullptr)
      : service(context), pool(pool) {}
  void shutdown() override {}

  BlockingPool* pool;
};

}  // namespace

// ---------------------------------------------------------------------------
// BlockingPool

BlockingPool::BlockingPool(std::size_t max_threads, boost::asio::io_context* home)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), home_(home) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(UniqueFunction<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    ++jobs_in_flight_;
    if (jobs_in_flight_ > threads_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] {
          t_runtime_context = home_;
          pool_.attach();
        });
      } catch (const std::exception& e) {
        log_warn(kLogTarget, std::string("cannot start a blocking thread: ") + e.what());
        if (threads_.empty()) {
          --jobs_in_flight_;
          return false;
        }
      }
    }
  }
  boost::asio::post(pool_, [this, job = std::move(job)]() mutable {
    job();
    job_finished();
  });
  return true;
}

void BlockingPool::job_finished() {
  std::lock_guard lock(mutex_);
  --jobs_in_flight_;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    threads.swap(threads_);
  }
  pool_.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// ---------------------------------------------------------------------------
// Runtime

namespace detail {

BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor) {
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<BlockingPoolLink>(context)) return nullptr;
  return boost::asio::use_service<BlockingPoolLink>(context).pool;
}

}  // namespace detail

// A context run by one worker is told so: asio then keeps the work a handler posts
// with that worker rather than waking another for it.
Runtime::Runtime(std::size_t max_blocking_threads, WorkerLayout layout)
    : layout_(layout),
      context_(layout == WorkerLayout::split ? 1 : static_cast<int>(kRuntimeWorkerThreads)),
      pool_(max_blocking_threads, &context_) {
  boost::asio::make_service<BlockingPoolLink>(context_, &pool_);
  boost::asio::make_service<BlockingPoolLink>(second_, &pool_);
}

boost::asio::any_io_executor Runtime::second_executor() {
  if (layout_ == WorkerLayout::split) return second_.get_executor();
  return context_.get_executor();
}

Runtime::~Runtime() { shutdown(); }

Result<void> Runtime::start() {
  std::lock_guard lock(mutex_);
  if (started_) return {};
  started_ = true;
  work_.emplace(context_.get_executor());
  if (layout_ == WorkerLayout::split) second_work_.emplace(second_.get_executor());
  try {
    for (std::size_t i = 0; i < kRuntimeWorkerThreads; ++i) workers_.emplace_back([this, i] { run_worker(i); });
  } catch (const std::exception& e) {
    return fail(std::string("cannot start the runtime: ") + e.what());
  }
  return {};
}

namespace {

// Runs the context until it stops; a task's exception is logged and the thread goes on.
void run_context_logging_exceptions(boost::asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log_error(kLogTarget, std::string("a task ended with an exception: ") + e.what());
    } catch (...) {
      log_error(kLogTarget, "a task ended with an exception");
    }
  }
}

}  // namespace

void Runtime::run_worker(std::size_t index) {
  t_runtime_context = &context_;
  run_context_logging_exceptions(layout_ == WorkerLayout::split && index == 1 ? second_ : context_);
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    work_.reset();
    second_work_.reset();
  }
  context_.stop();
  second_.stop();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  pool_.shutdown();
}

std::optional<boost::asio::any_io_executor> current_runtime_executor() {
  if (t_runtime_context == nullptr) return std::nullopt;
  return boost::asio::any_io_executor(t_runtime_context->get_executor());
}

boost::asio::awaitable<Result<int>> wait_for_stop_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  boost::system::error_code added;
  signals.add(SIGINT, added);
  if (added) co_return fail("cannot wait for stop signals: " + added.message());
  // Without SIGTERM the daemon can still be stopped with SIGINT: wait on that alone.
  signals.add(SIGTERM, added);
  if (added) log_warn(kLogTarget, "cannot watch SIGTERM: " + added.message());
  auto [error, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) co_return fail(error.message());
  co_return number;
}

}  // namespace tarvexo
