#include "detection/fim/realtime_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "detection/fim/change_notifier.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::detection::fim {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> paths_under(const fs::path& base, std::initializer_list<std::string_view> names) {
  std::vector<fs::path> out;
  for (std::string_view name : names) out.push_back(base / name);
  return out;
}

TEST(FimWatchRoots, CandidatesFromCanariesFixedDirectoriesAndPolicyPaths) {
  test::TempSystemRoot root;
  const fs::path base = root.path();
  for (std::string_view dir : {"etc/ssh", "Library/LaunchDaemons", "canary", "a", "b", "c"}) {
    fs::create_directories(base / dir);
  }
  test::write_text_file(base / "a/file.txt", "x");
  test::write_text_file(base / "etc/ssh-not-a-dir", "x");
  fs::create_directory_symlink(base / "canary", base / "linked-canary");

  FimSettings settings;
  settings.paths = {(base / "a/file.txt").string(), "  " + (base / "b/missing.txt").string(),
                    (base / "c").string(), (base / "c/../a").string(),
                    (base / "nowhere/missing.txt").string(), ""};
  const auto roots = select_fim_watch_roots(
      settings, {base / "linked-canary", base / "canary", base / "etc/ssh-not-a-dir"});
  EXPECT_EQ(roots, paths_under(base, {"Library/LaunchDaemons", "a", "b", "c", "canary", "etc",
                                      "etc/ssh", "linked-canary"}));
}

TEST(FimWatchRoots, FirstFortyEightInPathOrder) {
  test::TempSystemRoot root;
  std::vector<fs::path> canaries;
  for (int i = 59; i >= 0; --i) {
    canaries.push_back(root.path() / ("d" + std::to_string(100 + i)));
    fs::create_directories(canaries.back());
  }
  const auto roots = select_fim_watch_roots({}, canaries);
  ASSERT_EQ(roots.size(), kMaxFimWatchRoots);
  EXPECT_EQ(roots.front(), root.path() / "d100");
  EXPECT_EQ(roots.back(), root.path() / "d147");
}

TEST(FimWatchList, RootsThenTheirRegularFilesWithin128Paths) {
  test::TempDir dir;
  test::write_text_file(dir / "small/file.txt", "x");
  fs::create_symlink(dir / "small/file.txt", dir / "small/link.txt");
  fs::create_directories(dir / "small/sub");
  auto list = select_fim_watch_list({dir / "small"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, platform::WatchedKind::directory);
  EXPECT_EQ(list[1].path, dir / "small/file.txt");
  EXPECT_EQ(list[1].kind, platform::WatchedKind::file);

  for (int i = 0; i < 500; ++i) test::write_text_file(dir / "big" / std::to_string(i), "");
  list = select_fim_watch_list({dir / "big", dir / "small", dir / "missing"});
  ASSERT_EQ(list.size(), kMaxFimWatchPaths);
  EXPECT_EQ(list[2].path, dir / "missing");
  EXPECT_EQ(list[3].path.parent_path(), dir / "big");
  EXPECT_EQ(list.back().path.parent_path(), dir / "big");
}

TEST(FimWakeLimiter, OneWakePer250Milliseconds) {
  const auto start = FimWakeLimiter::Clock::time_point{} + 100h;
  FimWakeLimiter limiter(start);
  struct Step {
    std::chrono::milliseconds at;
    bool wakes;
  };
  const Step steps[] = {{0ms, true},   {1ms, false},   {249ms, false}, {250ms, true},
                        {400ms, false}, {499ms, false}, {500ms, true},  {5000ms, true}};
  for (const Step& step : steps) {
    EXPECT_EQ(limiter.admit(start + step.at), step.wakes) << step.at.count();
  }
}

TEST(FimWatcher, RealtimeOffStartsNothing) {
  FimSettings settings;
  settings.realtime = false;
  EXPECT_FALSE(start_realtime_fim_watch(settings, {}));
}

TEST(FimWatcher, NoRootGivesAHandleWithoutAThread) {
  test::TempSystemRoot root;
  auto handle = start_realtime_fim_watch({}, {});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->roots.empty());
  EXPECT_TRUE(handle->threads.empty());
}

// How many threads of this process carry the watcher's name (as the kernel keeps it).
int watcher_threads() {
  int found = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (test::read_text_file(task.path() / "comm").starts_with("tarvexo-fim-wat")) ++found;
  }
  return found;
}

// Counts the notifier's wakes, subscribing again after each one as the session does.
struct WakeCounter {
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  WakeCounter() { subscribe(wakes, done); }
  ~WakeCounter() { done->store(true); }
  static void subscribe(std::shared_ptr<std::atomic<int>> wakes,
                        std::shared_ptr<std::atomic<bool>> done) {
    fim_change_notifier().subscribe([wakes, done] {
      if (done->load()) return;
      ++*wakes;
      subscribe(wakes, done);
    });
  }
  int count() const { return wakes->load(); }
  bool woken_after(int before) const {
    return test::eventually([&] { return count() > before; }, 3000ms, 10ms);
  }
};

TEST(FimWatcher, ChangesInARealTreeWakeTheNotifierAtMostOncePer250Ms) {
  test::TempSystemRoot root;
  const fs::path tree = root.path() / "tree";
  test::write_text_file(tree / "present.txt", "a");
  test::write_text_file(tree / "doomed.txt", "a");
  FimSettings settings;
  settings.paths = {tree.string()};
  WakeCounter counter;
  auto handle = start_realtime_fim_watch(settings, {});
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->threads.size(), 1u);
  EXPECT_TRUE(test::eventually([] { return watcher_threads() == 1; }, 3000ms, 10ms));

  // The thread registers its watches on its own time: change the root until it is heard.
  ASSERT_TRUE(test::eventually(
      [&] {
        ::chmod(tree.c_str(), counter.count() % 2 == 0 ? 0700 : 0755);
        return counter.count() > 0;
      },
      5000ms, 50ms));
  auto step = [&](const std::function<void()>& change) {
    std::this_thread::sleep_for(kMinFimWakeInterval + 50ms);
    const int before = counter.count();
    change();
    return counter.woken_after(before);
  };
  EXPECT_TRUE(step([&] { test::write_text_file(tree / "created.txt", "b"); }));
  EXPECT_TRUE(step([&] { std::ofstream(tree / "present.txt", std::ios::app) << "more"; }));
  EXPECT_TRUE(step([&] { fs::remove(tree / "doomed.txt"); }));

  std::this_thread::sleep_for(kMinFimWakeInterval + 50ms);
  const int before_burst = counter.count();
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; ++i) {
    std::ofstream(tree / "present.txt", std::ios::app) << i;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(kMinFimWakeInterval + 100ms);
  const int burst_wakes = counter.count() - before_burst;
  EXPECT_GE(burst_wakes, 1);
  EXPECT_LT(burst_wakes, kWrites);

  stop_fim_watcher(std::move(*handle));
  EXPECT_EQ(watcher_threads(), 0);
  std::this_thread::sleep_for(kMinFimWakeInterval + 50ms);
  const int after_stop = counter.count();
  test::write_text_file(tree / "after-stop.txt", "c");
  std::this_thread::sleep_for(kFimWatchWait * 3);
  EXPECT_EQ(counter.count(), after_stop);
}

}  // namespace
}  // namespace tarvexo::detection::fim
