#include "collectors/syslog/syslog_forward_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::collectors::syslog {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SyslogBatchItem numbered(int i) { return {"line " + std::to_string(i), "192.0.2.1", "@1"}; }

std::vector<std::string> numbered_lines(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// The loop on a strand of a two-thread context, as in the collector, with a scripted
// ingest. A post may be held until the test answers it, so what happens while a batch
// is out is under the test's control.
class LoopRig {
 public:
  using Answer = asio::experimental::channel<void(boost::system::error_code, bool)>;

  explicit LoopRig(SyslogLoopTiming timing = {}) : timing_(timing) {
    ports_.post = [this](const SyslogItems& batch,
                         std::optional<std::chrono::milliseconds>) -> asio::awaitable<Result<void>> {
      std::shared_ptr<Answer> answer;
      {
        std::lock_guard lock(mutex_);
        attempts_.push_back(batch);
        if (!hold_) {
          if (ingest_up_) delivered_.push_back(batch);
          co_return ingest_up_ ? Result<void>{} : fail("http status 503 Service Unavailable");
        }
        answer = std::make_shared<Answer>(strand_, 1);
        held_ = answer;
      }
      auto [error, ok] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error || !ok) co_return fail("http status 503 Service Unavailable");
      std::lock_guard lock(mutex_);
      delivered_.push_back(batch);
      co_return Result<void>{};
    };
    ports_.write_spool = [](const fs::path& path, const SyslogPendingQueue& pending) -> asio::awaitable<Result<void>> {
      co_return write_syslog_spool(path, pending);
    };
    ports_.now = [] { return std::chrono::steady_clock::now(); };
    forwarder_.next_attempt = ports_.now();
  }

  ~LoopRig() {
    answer_held(false);
    request_stop();
    if (done_.valid()) done_.wait_for(20s);
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  SyslogForwarder& forwarder() { return forwarder_; }
  std::shared_ptr<SyslogLineChannel> channel() { return channel_; }

  void start() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    done_ = asio::co_spawn(strand_, run_syslog_forwarding(forwarder_, ports_, channel_, stop_, timing_),
                           asio::use_future);
  }
  void hold_posts(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void set_ingest_up(bool up) {
    std::lock_guard lock(mutex_);
    ingest_up_ = up;
  }
  // Answers the post that is being held, if any.
  void answer_held(bool ok) {
    std::shared_ptr<Answer> answer;
    {
      std::lock_guard lock(mutex_);
      answer = std::exchange(held_, nullptr);
    }
    if (answer) asio::post(strand_, [answer, ok] { answer->try_send(boost::system::error_code{}, ok); });
  }
  [[nodiscard]] bool wait_for_attempts(std::size_t count) {
    return test::eventually([&] { return attempts().size() >= count; }, 10s, 1ms);
  }
  // Waits until the loop has taken every line out of the channel. Lines short of a
  // whole batch wait for the tick by design, so the loop is woken while the test waits:
  // how the sends and the loop's wakes interleave then decides nothing.
  [[nodiscard]] bool wait_channel_taken() {
    return test::eventually(
        [&] {
          channel_->wake();
          return channel_->size() == 0;
        },
        10s, 1ms);
  }
  void request_stop() {
    stop_->requested.store(true);
    channel_->wake();
  }
  // Stops and waits for the loop's end; whether it ended in time.
  bool stop_and_wait(std::chrono::milliseconds patience = 20s) {
    request_stop();
    return done_.wait_for(patience) == std::future_status::ready;
  }

  std::vector<SyslogItems> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<std::string> delivered_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& batch : delivered_) {
      for (const auto& item : batch) out.push_back(item.line);
    }
    return out;
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(context_);
  std::shared_ptr<SyslogLineChannel> channel_ =
      std::make_shared<SyslogLineChannel>(asio::any_io_executor(strand_), kSyslogChannelCapacity);
  std::shared_ptr<SyslogStopRequest> stop_ = std::make_shared<SyslogStopRequest>();
  SyslogLoopTiming timing_;
  SyslogForwarder forwarder_;
  SyslogForwardingPorts ports_;
  std::vector<std::thread> threads_;
  std::future<void> done_;

  mutable std::mutex mutex_;
  bool hold_ = false;
  bool ingest_up_ = true;
  std::shared_ptr<Answer> held_;
  std::vector<SyslogItems> attempts_;
  std::vector<SyslogItems> delivered_;
};

// Sends lines 1 to 200 and waits for their post, which the ingest holds; then sends
// lines 201 to `last` and waits until the loop has taken them all in while that batch
// is out. False when a step fails.
bool fill_behind_a_held_post(LoopRig& rig, int last) {
  for (int i = 1; i <= 200; ++i) {
    if (!rig.channel()->try_send(numbered(i))) return false;
  }
  if (!rig.wait_for_attempts(1)) return false;
  for (int i = 201; i <= last; ++i) {
    if (!rig.channel()->try_send(numbered(i))) return false;
  }
  return rig.wait_channel_taken();
}

// The fault this loop was rebuilt for: with a tick every millisecond, every line sent
// from another thread while the loop keeps waking must still arrive once, in order.
TEST(SyslogForwardLoop, LinesSentAcrossManyTicksAllArriveOnceInOrder) {
  constexpr int kLines = 20000;
  LoopRig rig(SyslogLoopTiming{.flush_period = 1ms});
  rig.start();
  std::thread sender([&] {
    for (int i = 1; i <= kLines; ++i) {
      while (!rig.channel()->try_send(numbered(i))) std::this_thread::yield();
      if (i % 50 == 0) std::this_thread::sleep_for(100us);
    }
  });
  sender.join();
  ASSERT_TRUE(test::eventually([&] { return rig.delivered_lines().size() >= kLines; }, 20s, 5ms));
  ASSERT_TRUE(rig.stop_and_wait());
  EXPECT_EQ(rig.delivered_lines(), numbered_lines(1, kLines));
}

// While a batch is out the next one fills, and full ones wait in the pending queue;
// when the batch out fails it goes back ahead of everything that came in meanwhile,
// so the ingest still sees every line in order.
TEST(SyslogForwardLoop, OrderHoldsAcrossAFailedPostWhileTheNextBatchFills) {
  LoopRig rig(SyslogLoopTiming{.flush_period = 1h});
  rig.hold_posts(true);
  rig.start();
  ASSERT_TRUE(fill_behind_a_held_post(rig, 1050));
  rig.answer_held(false);
  rig.hold_posts(false);
  // The failed batch waits out its back-off; the stop's final flush does not.
  ASSERT_TRUE(rig.stop_and_wait());
  auto attempts = rig.attempts();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].size(), 200u);
  EXPECT_EQ(rig.delivered_lines(), numbered_lines(1, 1050));
  EXPECT_TRUE(rig.forwarder().pending.empty());
}

// Full buffers parked while a post is out all go as soon as posts get through, without
// waiting for a tick; the buffer filling meanwhile never slips in among the parked lines.
TEST(SyslogForwardLoop, ParkedBatchesGoWithoutWaitingForTicks) {
  LoopRig rig(SyslogLoopTiming{.flush_period = 1h});
  rig.hold_posts(true);
  rig.start();
  auto send_and_take = [&](int first, int last) {
    for (int i = first; i <= last; ++i) ASSERT_TRUE(rig.channel()->try_send(numbered(i)));
    ASSERT_TRUE(rig.wait_channel_taken());
  };
  send_and_take(1, 200);
  ASSERT_TRUE(rig.wait_for_attempts(1));
  send_and_take(201, 1050);  // four full buffers parked, 50 lines filling
  rig.answer_held(true);
  ASSERT_TRUE(rig.wait_for_attempts(2));
  send_and_take(1051, 1200);  // the filling buffer is full again
  rig.hold_posts(false);
  rig.answer_held(true);
  EXPECT_TRUE(test::eventually([&] { return rig.delivered_lines().size() >= 1200; }, 10s, 1ms));
  EXPECT_EQ(rig.delivered_lines(), numbered_lines(1, 1200));
  ASSERT_TRUE(rig.stop_and_wait());
}

// Batches queued behind the post out go one after another; when one of them fails,
// only it and those behind it go back (ahead of everything newer), never one that was
// already delivered.
TEST(SyslogForwardLoop, AFailureInsideTheLaneSendsBackOnlyWhatWasNotDelivered) {
  LoopRig rig(SyslogLoopTiming{.flush_period = 1h});
  rig.hold_posts(true);
  rig.start();
  ASSERT_TRUE(fill_behind_a_held_post(rig, 1050));
  rig.answer_held(true);
  ASSERT_TRUE(rig.wait_for_attempts(2));
  EXPECT_EQ(rig.attempts()[1].front().line, "line 201");  // the queued batch, without a tick
  rig.answer_held(false);
  rig.hold_posts(false);
  ASSERT_TRUE(rig.stop_and_wait());
  EXPECT_EQ(rig.delivered_lines(), numbered_lines(1, 1050));
  EXPECT_TRUE(rig.forwarder().pending.empty());
}

// A stop while the ingest holds the post: the batch out, those queued behind it, the
// parked ones and the filling buffer all stay, in order, for the spool or the next run.
TEST(SyslogForwardLoop, StopWithBatchesQueuedKeepsThemAllInOrder) {
  LoopRig rig(SyslogLoopTiming{.flush_period = 1h, .stop_deadline = 300ms});
  rig.hold_posts(true);
  rig.start();
  ASSERT_TRUE(fill_behind_a_held_post(rig, 1050));
  ASSERT_TRUE(rig.stop_and_wait(5s));
  std::vector<std::string> kept;
  for (const auto& item : rig.forwarder().pending) kept.push_back(item.line);
  EXPECT_EQ(kept, numbered_lines(1, 1050));
  EXPECT_TRUE(rig.delivered_lines().empty());
}

// An ingest that never answers cannot hold the stop beyond its deadline: the batch out
// and everything behind it go to the spool, in order.
TEST(SyslogForwardLoop, StopEndsByItsDeadlineAndSpoolsWhatIsLeft) {
  test::TempDir dir;
  LoopRig rig(SyslogLoopTiming{.flush_period = 1h, .stop_deadline = 300ms});
  rig.forwarder().spool_path = dir / "spool";
  rig.hold_posts(true);
  rig.start();
  for (int i = 1; i <= 450; ++i) ASSERT_TRUE(rig.channel()->try_send(numbered(i)));
  ASSERT_TRUE(rig.wait_for_attempts(1));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.stop_and_wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::vector<std::string> spooled;
  for (const auto& item : reload_syslog_spool(dir / "spool")) spooled.push_back(item.line);
  EXPECT_EQ(spooled, numbered_lines(1, 450));
  EXPECT_TRUE(rig.delivered_lines().empty());
}

// A spool that cannot be written is said once per streak of failures, and once more
// when writing works again; the queue in memory is untouched either way.
TEST(SyslogForwarding, SpoolFailuresAreSaidOncePerStreak) {
  test::LogCapture log;
  SyslogForwarder forwarder;
  forwarder.spool_path = "/spool/syslog.jsonl";
  bool disk_full = true;
  SyslogForwardingPorts ports;
  ports.write_spool = [&](const fs::path&, const SyslogPendingQueue&) -> asio::awaitable<Result<void>> {
    co_return disk_full ? Result<void>(fail("No space left on device")) : Result<void>{};
  };
  ports.now = [] { return std::chrono::steady_clock::now(); };
  auto requeue = [&](int line) {
    asio::io_context context;
    asio::co_spawn(context, syslog_requeue(forwarder, ports, {numbered(line)}), asio::detached);
    context.run();
  };
  requeue(1);
  requeue(2);
  requeue(3);
  disk_full = false;
  requeue(4);
  requeue(5);
  disk_full = true;
  requeue(6);
  EXPECT_EQ(log.count(LogLevel::warn, "syslog spool write to /spool/syslog.jsonl failed: No space left on device"),
            2u);
  EXPECT_TRUE(log.contains(LogLevel::warn, "(1 lines pending)"));
  EXPECT_EQ(log.count(LogLevel::info, "syslog spool written again (4 lines pending)"), 1u);
  EXPECT_EQ(forwarder.pending.size(), 6u);
}

TEST(SyslogSpool, StaleTemporaryFilesAreRemovedButNeverThroughALink) {
  test::TempDir dir;
  const fs::path spool = dir / "syslog.jsonl";
  // A pid that cannot be running: above the kernel's pid limit.
  const fs::path stale = dir / "syslog-spool.tmp.4194305";
  const fs::path own = dir / ("syslog-spool.tmp." + std::to_string(::getpid()));
  const fs::path linked = dir / "syslog-spool.tmp.4194306";
  const fs::path target = dir / "kept-target";
  const fs::path other = dir / "syslog-spool.tmp.x1";
  for (const auto& file : {stale, own, target, other}) test::write_text_file(file, "{}\n");
  fs::create_symlink(target, linked);
  fs::create_directory(dir / "syslog-spool.tmp.4194307");

  remove_stale_syslog_spool_temps(spool);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(own));  // a process that runs (here: this one) is never disturbed
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir / "syslog-spool.tmp.4194307"));
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
