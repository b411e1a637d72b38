#include "platform/file_events.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvexo::platform {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kQuiet{50};
constexpr milliseconds kArrives{2000};

TEST(FileEventWatch, DirectoriesReportEntriesAndFilesReportTheirOwnChanges) {
  test::TempDir dir;
  test::write_text_file(dir / "root/present.txt", "a");
  test::write_text_file(dir / "root/unwatched.txt", "a");
  const WatchTarget targets[] = {{dir / "root", WatchedKind::directory},
                                 {dir / "root/present.txt", WatchedKind::file},
                                 {dir / "missing", WatchedKind::file}};
  auto watch = FileEventWatch::open(targets);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->watched_count(), 2u);
  EXPECT_EQ(watch->wait(kQuiet, 16), 0u);

  // An entry's attributes are its own business, not the directory's.
  ::chmod((dir / "root/unwatched.txt").c_str(), 0600);
  EXPECT_EQ(watch->wait(kQuiet, 16), 0u);

  test::write_text_file(dir / "root/new.txt", "b");
  EXPECT_GT(watch->wait(kArrives, 16), 0u);
  while (watch->wait(kQuiet, 16) > 0) {
  }

  std::ofstream(dir / "root/present.txt", std::ios::app) << "more";
  EXPECT_GT(watch->wait(kArrives, 16), 0u);
  while (watch->wait(kQuiet, 16) > 0) {
  }

  ::chmod((dir / "root").c_str(), 0700);
  EXPECT_GT(watch->wait(kArrives, 16), 0u);
  while (watch->wait(kQuiet, 16) > 0) {
  }

  fs::remove(dir / "root/present.txt");
  EXPECT_GT(watch->wait(kArrives, 1), 0u);
}

TEST(FileEventWatch, NothingWhenNoTargetCanBeWatched) {
  test::TempDir dir;
  const WatchTarget targets[] = {{dir / "missing", WatchedKind::directory}};
  EXPECT_FALSE(FileEventWatch::open(targets));
  EXPECT_FALSE(FileEventWatch::open({}));
}

}  // namespace
}  // namespace tarvexo::platform
