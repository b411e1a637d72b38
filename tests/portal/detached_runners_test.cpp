// The notice and shell-session runners: what they read, what they post, and how they
// hold and give back their slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "foundation/runtime.hpp"
#include "portal/detached_runners.hpp"
#include "support/fake_portal.hpp"
#include "support/wait.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;
using remote::PtySessionRequest;
using remote::PtySessionStats;

std::optional<json::Value> payload(std::string_view text) { return json::parse(text).value(); }

TEST(PtySessionRequestReading, FieldsFollowTheirRules) {
  struct Case {
    std::string payload;
    PtySessionRequest expected;
  };
  const Case cases[] = {
      {R"({"ws_url":"  wss://r/ws/pty \n","ticket":" abc ","shell":" zsh","cols":70000,"rows":50})",
       {"wss://r/ws/pty", "abc", " zsh", 4464, 50}},
      {R"({"cols":-5,"rows":80.5})", {"", "", std::nullopt, 100, 30}},
      {R"({"cols":"80","shell":7,"ws_url":1,"ticket":null})", {"", "", std::nullopt, 100, 30}},
      {R"({"cols":0,"rows":65536})", {"", "", std::nullopt, 0, 0}},
      {R"([1,2])", {"", "", std::nullopt, 100, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_pty_session_request(payload(c.payload)), c.expected);
  }
  EXPECT_EQ(read_pty_session_request(std::nullopt), (PtySessionRequest{"", "", std::nullopt, 100, 30}));
}

TEST(PtySessionStatsJson, KeysInTheirOrderAndAMissingExitCodeAsNull) {
  EXPECT_EQ(pty_session_stats_json(PtySessionStats{1, 5120, 37, 84}),
            R"({"exit_code":1,"bytes_tx":5120,"bytes_rx":37,"duration_secs":84})");
  EXPECT_EQ(pty_session_stats_json(PtySessionStats{std::nullopt, 0, 0, 0}),
            R"({"exit_code":null,"bytes_tx":0,"bytes_rx":0,"duration_secs":0})");
  EXPECT_EQ(pty_session_stats_json(PtySessionStats{-2, 0, 0, 0}),
            R"({"exit_code":-2,"bytes_tx":0,"bytes_rx":0,"duration_secs":0})");
}

class DetachedRunnerTest : public ::testing::Test {
 protected:
  DetachedRunnerTest() : portal_(test::FakePortal::Transport::http) {}

  trust::ResultPosting posting() const {
    return trust::ResultPosting{portal_.client(), portal_.url(trust::kTaskResultPath), "ABCDEFGHJKLMNPQRSTUV",
                         "123456789", nullptr};
  }

  std::vector<json::Value> posted() const {
    std::vector<json::Value> out;
    for (const auto& r : portal_.requests_to(trust::kTaskResultPath)) out.push_back(r.json.value_or(json::Value()));
    return out;
  }

  test::FakePortal portal_;
  Runtime runtime_;
};

TEST_F(DetachedRunnerTest, ASessionPostsItsStatisticsAsASuccessAndFreesItsSlot) {
  auto slots = PermitPool::create(2);
  PtySessionRequest seen;
  PtyRelay relay = [&](PtySessionRequest request) -> boost::asio::awaitable<Result<PtySessionStats>> {
    seen = request;
    co_return PtySessionStats{1, 10, 2, 3};
  };
  PtySessionTask task{*slots->try_acquire(), posting(), 41, {"wss://r/ws/pty", "t", std::nullopt, 80, 24}};
  auto done = runtime_.run_until_complete(run_pty_session_task(std::move(task), relay), 30s);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(seen.cols, 80);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["ok"], true);
  EXPECT_EQ(posted()[0]["output"], R"({"exit_code":1,"bytes_tx":10,"bytes_rx":2,"duration_secs":3})");
  EXPECT_EQ(posted()[0]["task_id"], 41);
  EXPECT_EQ(slots->available(), 2u);
}

TEST_F(DetachedRunnerTest, ASessionThatFailsPostsItsTextAsAFailure) {
  auto slots = PermitPool::create(2);
  PtySessionTask task{*slots->try_acquire(), posting(), 42, {"http://x", "t", std::nullopt, 80, 24}};
  // A scheme the relay cannot use, then a relay nobody answers at.
  auto done = runtime_.run_until_complete(run_pty_session_task(std::move(task)), 30s);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["ok"], false);
  EXPECT_EQ(posted()[0]["output"], "Geçersiz PTY WebSocket URL'si.");
  EXPECT_EQ(slots->available(), 2u);

  PtySessionTask started{*slots->try_acquire(), posting(), 43, {"wss://127.0.0.1:1/ws/pty", "t", std::nullopt, 80, 24}};
  ASSERT_TRUE(runtime_.run_until_complete(run_pty_session_task(std::move(started)), 30s));
  EXPECT_EQ(posted()[1]["ok"], false);
  EXPECT_TRUE(posted()[1]["output"].get<std::string>().starts_with("PTY WebSocket bağlantı hatası: "));
}

TEST_F(DetachedRunnerTest, TheSlotIsHeldUntilTheResultHasBeenPosted) {
  auto slots = PermitPool::create(1);
  portal_.set_default(std::string(trust::kTaskResultPath), test::TestHttpResponse{200, {}, "{}", false, 300ms});
  std::atomic<std::size_t> free_when_posting{99};
  PtyRelay relay = [&](PtySessionRequest) -> boost::asio::awaitable<Result<PtySessionStats>> {
    co_return PtySessionStats{};
  };
  PtySessionTask task{*slots->try_acquire(), posting(), 44, {}};
  ASSERT_TRUE(runtime_.start());
  boost::asio::co_spawn(runtime_.executor(), run_pty_session_task(std::move(task), relay),
                        boost::asio::detached);
  ASSERT_TRUE(test::eventually([&] { return !portal_.requests_to(trust::kTaskResultPath).empty(); }, 10s, 5ms));
  free_when_posting = slots->available();
  EXPECT_EQ(free_when_posting, 0u);
  ASSERT_TRUE(test::eventually([&] { return slots->available() != 0; }, 2s, 5ms));
  EXPECT_EQ(slots->available(), 1u);
}

// A notice shower that blocks until the test lets it go.
class HeldNotices {
 public:
  NoticeShower shower() {
    return [this](const std::optional<json::Value>& payload) {
      std::unique_lock lock(mutex_);
      ++showing_;
      ++shown_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --showing_;
      if (payload && payload->contains("explode")) throw std::runtime_error("notice job failed");
      std::string message = payload ? payload->value("body", std::string()) : std::string();
      return ActionResult{true, message};
    };
  }
  bool wait_shown(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return shown_ >= count; });
  }
  int showing() {
    std::lock_guard lock(mutex_);
    return showing_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int showing_ = 0;
  int shown_ = 0;
  bool released_ = false;
};

TEST_F(DetachedRunnerTest, FourNoticesShowAtOnceAndTheFifthWaitsItsTurn) {
  auto slots = PermitPool::create(kNoticeSlots);
  HeldNotices notices;
  ASSERT_TRUE(runtime_.start());
  for (std::uint64_t id = 1; id <= 5; ++id) {
    NoticeTask task{posting(), json::Value{{"body", "duyuru " + std::to_string(id)}}, id, slots};
    boost::asio::co_spawn(runtime_.executor(), run_show_notice_task(std::move(task), notices.shower()),
                          boost::asio::detached);
  }
  ASSERT_TRUE(notices.wait_shown(4));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notices.showing(), 4);
  EXPECT_EQ(slots->waiting(), 1u);

  notices.release();
  ASSERT_TRUE(notices.wait_shown(5));
  ASSERT_TRUE(test::eventually([&] { return posted().size() >= 5; }, 2s, 5ms));
  ASSERT_EQ(posted().size(), 5u);
  std::set<std::uint64_t> ids;
  for (const auto& p : posted()) {
    ids.insert(p["task_id"].get<std::uint64_t>());
    EXPECT_EQ(p["output"], "duyuru " + std::to_string(p["task_id"].get<std::uint64_t>()));
  }
  EXPECT_EQ(ids.size(), 5u);
  ASSERT_TRUE(test::eventually([&] { return slots->available() >= kNoticeSlots; }, 2s, 5ms));
  EXPECT_EQ(slots->available(), kNoticeSlots);
}

TEST_F(DetachedRunnerTest, ANoticeJobWithoutAResultPostsItsOwnText) {
  auto slots = PermitPool::create(kNoticeSlots);
  HeldNotices notices;
  notices.release();
  NoticeTask task{posting(), json::Value{{"explode", true}}, 9, slots};
  ASSERT_TRUE(runtime_.run_until_complete(run_show_notice_task(std::move(task), notices.shower()), 30s));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["ok"], false);
  EXPECT_EQ(posted()[0]["output"], "Duyuru yürütülemedi.");
  EXPECT_EQ(slots->available(), kNoticeSlots);
}

TEST_F(DetachedRunnerTest, ALongNoticeOutcomeIsPostedCut) {
  auto slots = PermitPool::create(kNoticeSlots);
  NoticeShower long_answer = [](const std::optional<json::Value>&) {
    return ActionResult{true, std::string(4500, 'n')};
  };
  NoticeTask task{posting(), std::nullopt, 10, slots};
  ASSERT_TRUE(runtime_.run_until_complete(run_show_notice_task(std::move(task), long_answer), 30s));
  EXPECT_EQ(posted()[0]["output"], std::string(4000, 'n'));
}

TEST_F(DetachedRunnerTest, TheNoticeOfThisBuildReportsThatNothingWasShown) {
  auto slots = PermitPool::create(kNoticeSlots);
  NoticeTask task{posting(), json::Value{{"body", "x"}}, 11, slots};
  ASSERT_TRUE(runtime_.run_until_complete(run_show_notice_task(std::move(task)), 30s));
  // This machine has no console user with a desktop session (and no notice
  // programs): the notice ends without a session or failed, never shown.
  auto output = json::parse(posted()[0]["output"].get<std::string>());
  ASSERT_TRUE(output);
  const std::string state = (*output)["state"].get<std::string>();
  EXPECT_TRUE(state == "no_session" || state == "failed") << state;
  EXPECT_EQ(posted()[0]["ok"], state == "no_session");
}

// A long action that blocks until the test lets it go.
class HeldAction {
 public:
  BackgroundAction action() {
    return [this](const KnownTaskKind& kind, const std::optional<json::Value>& payload) {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --running_;
      if (payload && payload->contains("explode")) throw std::runtime_error("hunt failed");
      return ActionResult{true, std::string(kind.kind) + " " + payload->at("n").dump()};
    };
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool wait_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return running_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool released_ = false;
};

TEST_F(DetachedRunnerTest, LongActionsRunOneAtATimeAndEachPostsItsOwnOutcome) {
  auto slots = PermitPool::create(kBackgroundActionSlots);
  HeldAction held;
  ASSERT_TRUE(runtime_.start());
  for (std::uint64_t id = 1; id <= 2; ++id) {
    BackgroundActionTask task{posting(), find_task_kind("ioc_hunt"), json::Value{{"n", id}}, id, slots};
    boost::asio::co_spawn(runtime_.executor(), run_background_action_task(std::move(task), held.action()),
                          boost::asio::detached);
  }
  ASSERT_TRUE(held.wait_running(1));
  ASSERT_TRUE(test::eventually([&] { return slots->waiting() == 1; }, 2s, 5ms));
  EXPECT_EQ(held.running(), 1);
  EXPECT_EQ(slots->waiting(), 1u);
  EXPECT_TRUE(posted().empty());

  held.release();
  ASSERT_TRUE(test::eventually([&] { return posted().size() >= 2; }, 5s, 5ms));
  ASSERT_EQ(posted().size(), 2u);
  for (const auto& p : posted()) {
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["output"], "ioc_hunt " + std::to_string(p["task_id"].get<std::uint64_t>()));
  }
  ASSERT_TRUE(test::eventually([&] { return slots->available() == 1; }, 2s, 5ms));
  EXPECT_EQ(slots->available(), 1u);
}

TEST_F(DetachedRunnerTest, ALongActionWithoutAnOutcomePostsTheIncompleteText) {
  auto slots = PermitPool::create(kBackgroundActionSlots);
  HeldAction held;
  held.release();
  BackgroundActionTask task{posting(), find_task_kind("ioc_hunt"), json::Value{{"explode", true}}, 12, slots};
  ASSERT_TRUE(runtime_.run_until_complete(run_background_action_task(std::move(task), held.action()), 30s));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["ok"], false);
  EXPECT_EQ(posted()[0]["output"], "Görev çalıştırılamadı.");
  EXPECT_EQ(posted()[0]["task_id"], 12);
  EXPECT_EQ(slots->available(), 1u);
}

}  // namespace
}  // namespace tarvexo::portal
