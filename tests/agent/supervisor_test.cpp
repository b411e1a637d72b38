#include "agent/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kKeyA = "ABCDEFGHJKLMNPQRSTUV";
constexpr std::string_view kKeyB = "23456789ABCDEFGHJKLM";
constexpr auto kFastPoll = 50ms;
constexpr auto kPatience = 5s;
// Enough polls to show that something does not happen.
constexpr auto kSeveralPolls = 400ms;

struct StartedSession {
  std::string device_id;
  std::string agent_version;
  AgentMode mode;
};

// What the supervisor started and aborted, as seen by the fake tasks.
class TaskLog {
 public:
  int session_started(StartedSession start) {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(start));
    changed_.notify_all();
    return static_cast<int>(starts_.size());
  }
  void session_aborted() { bump(aborted_sessions_); }
  void session_ended() { bump(ended_sessions_); }
  void update_started(std::string url) {
    std::lock_guard lock(mutex_);
    update_urls_.push_back(std::move(url));
    changed_.notify_all();
  }
  void update_aborted() { bump(aborted_updates_); }

  std::vector<StartedSession> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::string> update_urls() const {
    std::lock_guard lock(mutex_);
    return update_urls_;
  }
  int aborted_sessions() const { return read(aborted_sessions_); }
  int ended_sessions() const { return read(ended_sessions_); }
  int aborted_updates() const { return read(aborted_updates_); }

  // Waits until the condition holds over the log; false on time-out.
  [[nodiscard]] bool wait_for(const std::function<bool(const TaskLog&)>& condition, std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
      lock.unlock();
      if (condition(*this)) return true;
      lock.lock();
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return condition(*this);
      }
    }
  }

 private:
  void bump(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  int read(const int& counter) const {
    std::lock_guard lock(mutex_);
    return counter;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StartedSession> starts_;
  std::vector<std::string> update_urls_;
  int aborted_sessions_ = 0;
  int ended_sessions_ = 0;
  int aborted_updates_ = 0;
};

// Waits until aborted; records the abort.
asio::awaitable<void> wait_until_aborted(std::function<void()> on_abort) {
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (...) {
    on_abort();
    throw;
  }
}

// The fakes are plain coroutines whose state lives in their own frames: an aborted
// task may finish after the supervisor has dropped the function that started it.
asio::awaitable<void> fake_session(TaskLog* log, bool ends_by_itself, StartedSession start) {
  log->session_started(std::move(start));
  if (ends_by_itself) {
    log->session_ended();
    co_return;
  }
  co_await wait_until_aborted([log] { log->session_aborted(); });
}

asio::awaitable<void> fake_self_update(TaskLog* log, std::string url) {
  log->update_started(std::move(url));
  co_await wait_until_aborted([log] { log->update_aborted(); });
}

asio::awaitable<void> wait_for_flag(const std::atomic<bool>* flag) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!flag->load()) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    env_.set("HOME", home_.path().string());
    env_.set("TARVEXO_SERVER", "wss://relay.test");
    env_.unset("SIGNAL");
  }

  ~SupervisorTest() override {
    stop();
    if (finished_.valid()) finished_.wait_for(kPatience);
    runtime_.shutdown();
  }

  SupervisorServices services() {
    SupervisorServices s;
    s.start_session = [this](std::string device_id, std::string version, AgentMode mode) {
      return fake_session(&log_, sessions_end_by_themselves_, StartedSession{device_id, version, mode});
    };
    s.start_self_update = [this](std::string url) { return fake_self_update(&log_, url); };
    s.wait_for_stop = [this] { return wait_for_flag(&stop_requested_); };
    s.key_poll_interval = kFastPoll;
    return s;
  }

  void start(SupervisorServices s, std::string device_id = "123456789", AgentMode mode = AgentMode::siem) {
    finished_ = std::async(std::launch::async, [this, s = std::move(s), device_id, mode]() mutable {
      return runtime_.run_until_complete(run_headless_agent(device_id, mode, std::move(s)));
    });
  }
  void start() { start(services()); }

  void stop() { stop_requested_.store(true); }

  // Whether the supervisor returned within the time.
  bool finished_within(std::chrono::milliseconds limit) {
    return finished_.wait_for(limit) == std::future_status::ready;
  }

  static void store_key(std::string_view key) { ASSERT_TRUE(write_machine_settings({{"enroll_key", key}})); }

  std::vector<std::string> agent_log_lines() const {
    return test::agent_log_lines(home_ / ".config/tarvexo-remote/tarvexo.log");
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::CleanDirectoryEnv env_;
  TaskLog log_;
  bool sessions_end_by_themselves_ = false;
  std::atomic<bool> stop_requested_{false};
  Runtime runtime_;
  std::future<Result<void>> finished_;
};

auto session_count(std::size_t n) {
  return [n](const TaskLog& log) { return log.starts().size() == n; };
}

TEST_F(SupervisorTest, StartsTheUpdaterAndOneSessionForAStoredKey) {
  store_key(kKeyA);
  testing::internal::CaptureStderr();
  start(services(), "987654321", AgentMode::siem_active);
  ASSERT_TRUE(log_.wait_for(session_count(1)));
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.update_urls().size() == 1; }));
  std::this_thread::sleep_for(kSeveralPolls);
  stop();
  ASSERT_TRUE(finished_within(kPatience));
  const std::string error_output = testing::internal::GetCapturedStderr();

  auto starts = log_.starts();
  ASSERT_EQ(starts.size(), 1u) << "an unchanged key starts no second session";
  EXPECT_EQ(starts[0].device_id, "987654321");
  EXPECT_EQ(starts[0].agent_version, "0.5.33");
  EXPECT_EQ(starts[0].mode, AgentMode::siem_active);
  EXPECT_EQ(log_.update_urls(), std::vector<std::string>{"wss://relay.test"});
  EXPECT_EQ(error_output.find("enroll_key bekleniyor"), std::string::npos);
}

TEST_F(SupervisorTest, WaitsForAKeyWithOneHintAndFollowsItsRemoval) {
  testing::internal::CaptureStderr();
  start();
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(log_.starts().empty());

  store_key("ABCDEFGHJKLMNPQRSTU1");  // malformed: as if absent
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_TRUE(log_.starts().empty());

  store_key(kKeyA);
  ASSERT_TRUE(log_.wait_for(session_count(1)));

  ASSERT_TRUE(write_machine_settings({{"enroll_key", ""}}));  // reads as absent
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.aborted_sessions() == 1; }));

  store_key(kKeyA);  // the same key stored again starts a new session
  ASSERT_TRUE(log_.wait_for(session_count(2)));
  stop();
  ASSERT_TRUE(finished_within(kPatience));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kWaitingForEnrollKeyHint) + "\n")
      << "the hint is written once, at start";
}

TEST_F(SupervisorTest, SettingsThatCannotBeReadKeepTheSession) {
  store_key(kKeyA);
  start();
  ASSERT_TRUE(log_.wait_for(session_count(1)));

  // Opening the file fails (as it does while no descriptor is left): no word on the key.
  const fs::path settings = machine_settings_path();
  const fs::path kept = settings.string() + ".kept";
  fs::rename(settings, kept);
  fs::create_symlink(settings.filename(), settings);
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(log_.aborted_sessions(), 0);
  EXPECT_EQ(log_.starts().size(), 1u);

  // A file that is gone holds no key.
  fs::remove(settings);
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.aborted_sessions() == 1; }));
  fs::rename(kept, settings);
  ASSERT_TRUE(log_.wait_for(session_count(2)));
}

TEST_F(SupervisorTest, AChangedKeyRestartsTheSessionAndARewriteDoesNot) {
  store_key(kKeyA);
  start();
  ASSERT_TRUE(log_.wait_for(session_count(1)));

  store_key(kKeyB);
  ASSERT_TRUE(log_.wait_for(session_count(2)));
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.aborted_sessions() == 1; }));

  store_key(kKeyB);
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(log_.starts().size(), 2u);
  EXPECT_EQ(log_.aborted_sessions(), 1);
}

TEST_F(SupervisorTest, ASessionThatEndedByItselfIsNotRestartedForTheSameKey) {
  sessions_end_by_themselves_ = true;
  store_key(kKeyA);
  start();
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.ended_sessions() == 1; }));
  std::this_thread::sleep_for(kSeveralPolls);
  EXPECT_EQ(log_.starts().size(), 1u);

  store_key(kKeyB);
  ASSERT_TRUE(log_.wait_for(session_count(2)));
}

TEST_F(SupervisorTest, StopAbortsTheTasksAndLogsStartAndStop) {
  store_key(kKeyA);
  start(services(), "123456789", AgentMode::full);
  ASSERT_TRUE(log_.wait_for(session_count(1)));
  ASSERT_TRUE(log_.wait_for([](const TaskLog& l) { return l.update_urls().size() == 1; }));

  stop();
  ASSERT_TRUE(finished_within(1s)) << "a stop ends the supervisor promptly";
  EXPECT_TRUE(finished_.get().has_value());
  EXPECT_TRUE(log_.wait_for([](const TaskLog& l) { return l.aborted_sessions() == 1 && l.aborted_updates() == 1; }));

  auto lines = agent_log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[tarvexo-agent] starting headless agent v0.5.33 mode=full id=123456789");
  EXPECT_EQ(lines.back(), "[tarvexo-agent] headless agent stopped cleanly");
}

TEST_F(SupervisorTest, StopWhileWaitingForAKey) {
  testing::internal::CaptureStderr();
  start();
  std::this_thread::sleep_for(kSeveralPolls);
  stop();
  ASSERT_TRUE(finished_within(1s));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log_.starts().empty());
  EXPECT_EQ(agent_log_lines().back(), "[tarvexo-agent] headless agent stopped cleanly");
}

// With the product's poll interval: a key stored while the daemon runs is picked up
// on the next read, about two seconds later.
TEST_F(SupervisorTest, TheKeyIsReadAgainEveryTwoSeconds) {
  EXPECT_EQ(default_supervisor_services().key_poll_interval, 2000ms);
  SupervisorServices s = services();
  s.key_poll_interval = kEnrollKeyPollInterval;
  testing::internal::CaptureStderr();
  start(std::move(s));
  std::this_thread::sleep_for(300ms);
  store_key(kKeyA);
  const auto stored_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_.wait_for(session_count(1), kPatience));
  EXPECT_LT(std::chrono::steady_clock::now() - stored_at, 2500ms);
  stop();
  ASSERT_TRUE(finished_within(kPatience));
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tarvexo::agent
