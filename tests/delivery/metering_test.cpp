#include "delivery/metering.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <latch>
#include <limits>
#include <mutex>
#include <ostream>
#include <thread>

#include "foundation/owned_thread.hpp"
#include "foundation/runtime.hpp"
#include "platform/process_spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::delivery {
namespace {

using Names = std::vector<std::string>;

}  // namespace

void PrintTo(const MeteringDelta& delta, std::ostream* out) {
  *out << "{" << delta.process_name << ", " << delta.launches << ", " << delta.active_minutes << "}";
}

namespace {

TEST(MeteringRules, KeepsUsableNamesOnceInLowerCase) {
  set_metering_rules({"Safari", "safari", "  SAFARI  ", "winword.exe", "x", std::string(65, 'a'),
                      "-bad", "has blank", "a/b", "zoom.us"});
  EXPECT_EQ(metering_rules(), (Names{"safari", "winword.exe", "zoom.us"}));
}

TEST(MeteringRules, LooksAtTheFirstFiftyEntriesOnly) {
  Names sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("app" + std::to_string(i));
  set_metering_rules(sixty);
  EXPECT_EQ(metering_rules().size(), 50u);

  Names invalid_first(50, "-");
  invalid_first.push_back("late");
  set_metering_rules(invalid_first);
  EXPECT_TRUE(metering_rules().empty());
}

using Running = std::set<std::string, std::less<>>;

std::vector<MeteringDelta> sorted(std::vector<MeteringDelta> deltas) {
  std::ranges::sort(deltas, {}, &MeteringDelta::process_name);
  return deltas;
}

class MeteringCountersTest : public ::testing::Test {
 protected:
  MeteringCountersTest() { take_metering_deltas(); }
  ~MeteringCountersTest() override { take_metering_deltas(); }
};

TEST_F(MeteringCountersTest, LaunchesAndActiveMinutes) {
  const Names rules{"safari", "winword.exe", "winword", "idle"};
  update_metering_counters(rules, Running{"safari", "winword"});
  update_metering_counters(rules, Running{"safari"});
  // The scan adds each ".exe" name without its suffix too; this set lacks it.
  update_metering_counters(rules, Running{"safari", "winword.exe"});
  update_metering_counters(rules, Running{});
  update_metering_counters(rules, Running{"safari"});
  EXPECT_EQ(sorted(take_metering_deltas()),
            (std::vector<MeteringDelta>{{"safari", 2, 4}, {"winword", 1, 1}, {"winword.exe", 2, 2}}));
  EXPECT_TRUE(take_metering_deltas().empty());
}

TEST_F(MeteringCountersTest, TakenCountsPutBackAreReportedAgain) {
  const Names rules{"zoom.us"};
  update_metering_counters(rules, Running{"zoom.us"});
  auto taken = take_metering_deltas();
  ASSERT_EQ(taken, (std::vector<MeteringDelta>{{"zoom.us", 1, 1}}));
  update_metering_counters(rules, Running{"zoom.us"});  // still running: one more minute
  restore_metering_deltas(taken);
  restore_metering_deltas({{"gone", 0, 3}});
  EXPECT_EQ(sorted(take_metering_deltas()),
            (std::vector<MeteringDelta>{{"gone", 0, 3}, {"zoom.us", 1, 2}}));
}

TEST_F(MeteringCountersTest, PutBackSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  restore_metering_deltas({{"busy", kMax, kMax - 1}});
  restore_metering_deltas({{"busy", 5, 5}});
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"busy", kMax, kMax}}));
}

using platform::ProcessInfo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessInfo process(std::string name, std::optional<fs::path> exe = std::nullopt,
                    std::vector<std::string> argv = {}) {
  ProcessInfo p;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.argv = std::move(argv);
  return p;
}

// 20 characters; the kernel keeps the first 15 as the process's short name.
constexpr std::string_view kLongName = "LongProgramName20Chr";

TEST(MeteringScan, NamesOfProcessRecords) {
  struct Case {
    std::string_view what;
    ProcessInfo process;
    Running names;
  };
  const std::vector<Case> cases{
      {"application bundle", process("Safari", "/Applications/Safari.app/Contents/MacOS/Safari"),
       {"safari"}},
      {"name beyond the short name",
       process("LongProgramName", fs::path("/opt/bin") / kLongName, {"x"}), {"longprogramname20chr"}},
      {"no executable: first argument",
       process("LongProgramName", std::nullopt, {"/usr/local/bin/LongProgramName20Chr", "-v"}),
       {"longprogramname20chr"}},
      {"windows program", process("WINWORD.EXE", "/Applications/Wine/WINWORD.EXE"),
       {"winword.exe", "winword"}},
      {"kernel thread", process("kworker/0:1H"), {"kworker/0:1h"}},
      {"executable replaced while running", process("zoom", "/usr/bin/Zoom (deleted)"), {"zoom"}},
      {"blanks around the name", process(" Spaced\t"), {"spaced"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_program_names({c.process}), c.names) << c.what;
  }
}

TEST_F(MeteringCountersTest, WindowsProgramMatchesBothRuleForms) {
  const Names rules{"winword", "winword.exe"};
  const std::vector<ProcessInfo> table{process("WINWORD.EXE", "/Applications/Wine/WINWORD.EXE")};
  run_metering_scan(rules, [&] { return table; });
  EXPECT_EQ(sorted(take_metering_deltas()),
            (std::vector<MeteringDelta>{{"winword", 1, 1}, {"winword.exe", 1, 1}}));
  // Other tests count these names too: leave them stopped.
  run_metering_scan(rules, [] { return std::vector<ProcessInfo>{}; });
}

TEST_F(MeteringCountersTest, RealScanSeesAChildUnderItsFullName) {
  test::TempDir dir;
  const fs::path program = dir / std::string(kLongName);
  auto sleep = platform::find_program("sleep", "/usr/bin:/bin");
  ASSERT_TRUE(sleep.has_value());
  fs::copy_file(*sleep, program);
  auto child = platform::spawn_process({.program = program.native(), .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;

  run_metering_scan({"longprogramname20chr"});
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"longprogramname20chr", 1, 1}}));
}

// A process table the test hands out one scan at a time: a scan finding no list
// waits for the next, so the test sees the counters between two scans.
class ScriptedProcesses {
 public:
  ProcessSource source() {
    return [this] { return next(); };
  }

  void give(std::vector<std::vector<ProcessInfo>> tables) {
    std::lock_guard lock(mutex_);
    for (auto& t : tables) script_.push_back(std::move(t));
    changed_.notify_all();
  }

  // Whether `count` scans have asked for a list (the last of them perhaps waiting).
  [[nodiscard]] bool wait_for_scans(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return scans_ >= count; });
  }

  int scans() {
    std::lock_guard lock(mutex_);
    return scans_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::vector<ProcessInfo> next() {
    std::unique_lock lock(mutex_);
    ++scans_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || !script_.empty(); });
    if (script_.empty()) return {};
    auto table = std::move(script_.front());
    script_.pop_front();
    return table;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<ProcessInfo>> script_;
  int scans_ = 0;
  bool released_ = false;
};

class MeteringLoopTest : public MeteringCountersTest {
 protected:
  MeteringLoopTest() { EXPECT_TRUE(runtime_.start().has_value()); }
  ~MeteringLoopTest() override {
    // The loop's scan may be waiting on the script: let it end before the pool joins.
    processes_.release();
    runtime_.shutdown();
    set_metering_rules({});
  }

  MeteringLoopSettings settings(std::chrono::milliseconds interval) {
    return {.interval = interval, .processes = processes_.source()};
  }

  ScriptedProcesses processes_;
  Runtime runtime_;
};

// A name no other test counts: the counters and their was-running marks live as long
// as the process.
const std::vector<ProcessInfo> kLoopApp{process("LoopApp", "/Applications/LoopApp.app/Contents/MacOS/LoopApp")};
const std::vector<ProcessInfo> kNothing{};

TEST_F(MeteringLoopTest, CountsLaunchesAndMinutesTickByTick) {
  set_metering_rules({"LoopApp"});
  std::atomic<bool> started{false};
  ASSERT_TRUE(start_metering_loop(started, runtime_.executor(), settings(1ms)));

  // Three ticks with the program running; the fourth scan waits for its list.
  processes_.give({kLoopApp, kLoopApp, kLoopApp});
  ASSERT_TRUE(processes_.wait_for_scans(4));
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"loopapp", 1, 3}}));

  // Stopped for one tick, then started again: a second launch.
  processes_.give({kNothing, kLoopApp});
  ASSERT_TRUE(processes_.wait_for_scans(6));
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"loopapp", 1, 1}}));

  // No rules: the scan already under way ends, and then nothing is scanned while the
  // program keeps running.
  set_metering_rules({});
  processes_.give({kNothing});
  EXPECT_FALSE(test::eventually([&] { return processes_.scans() > 6; }, 100ms, 5ms));
  EXPECT_TRUE(take_metering_deltas().empty());

  // The loop ran on: rules again, scans again.
  set_metering_rules({"loopapp"});
  processes_.give({kLoopApp});
  ASSERT_TRUE(processes_.wait_for_scans(8));
  EXPECT_EQ(take_metering_deltas(), (std::vector<MeteringDelta>{{"loopapp", 1, 1}}));
}

TEST_F(MeteringLoopTest, ConcurrentFirstCallsStartOneLoop) {
  set_metering_rules({"safari"});
  processes_.release();
  std::atomic<bool> started{false};
  std::atomic<int> loops{0};
  std::latch together(2);
  auto call = [&] {
    together.arrive_and_wait();
    if (start_metering_loop(started, runtime_.executor(), settings(1h))) ++loops;
  };
  OwnedThread first(call), second(call);
  first.join();
  second.join();
  EXPECT_EQ(loops.load(), 1);
  // One loop, one first tick at once.
  ASSERT_TRUE(processes_.wait_for_scans(1));
  EXPECT_FALSE(test::eventually([&] { return processes_.scans() > 1; }, 50ms, 5ms));
}

TEST_F(MeteringLoopTest, RulesGivenOnTheBlockingPoolStartTheLoopOnTheRuntime) {
  // Outside the runtime nothing starts, and a later call from within it still can.
  set_metering_rules({"tarvexo_delivery_tests"});
  auto hand_out = [] { set_metering_rules({"tarvexo_delivery_tests"}); };
  auto done = runtime_.run_until_complete(run_blocking(std::move(hand_out)), 10s);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // The loop's first tick scans the real process table, where this program runs.
  std::vector<MeteringDelta> seen;
  EXPECT_TRUE(test::eventually([&] {
    auto taken = take_metering_deltas();
    seen.insert(seen.end(), taken.begin(), taken.end());
    return !seen.empty();
  }, 10s, 10ms));
  EXPECT_EQ(seen, (std::vector<MeteringDelta>{{"tarvexo_delivery_tests", 1, 1}}));
}

TEST(MeteringDeltaJson, KeysSortedInTheReport) {
  EXPECT_EQ(json::dump_compact(json::to_json(MeteringDelta{"safari", 2, 7})),
            R"({"active_minutes":7,"launches":2,"process_name":"safari"})");
}

}  // namespace
}  // namespace tarvexo::delivery
