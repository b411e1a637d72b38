#include "trust/replay_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "support/temp_dir.hpp"

namespace tarvexo::trust {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

class ReplayStore : public ::testing::Test {
 protected:
  fs::path file() const { return config_dir() / trust::kSeenTasksFileName; }
  fs::path config_dir() const { return dir_.path() / "config"; }
  std::string file_text() const { return test::read_text_file(file()); }

  test::TempDir dir_;
  trust::SeenTaskStore store_;  // a fresh process as far as the store is concerned
};

TEST_F(ReplayStore, ReplayRefusedAfterRestart) {
  EXPECT_TRUE(trust::record_task_if_new(store_, config_dir(), 17, kNow + 60, kNow));
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 17, kNow + 60, kNow + 1));
  EXPECT_EQ(file_text(), "[[17,1700000060]]");

  trust::SeenTaskStore restarted;
  EXPECT_FALSE(trust::record_task_if_new(restarted, config_dir(), 17, kNow + 60, kNow + 2));
  EXPECT_TRUE(trust::record_task_if_new(restarted, config_dir(), 18, kNow + 60, kNow + 2));
  EXPECT_EQ(file_text(), "[[17,1700000060],[18,1700000060]]");
}

TEST_F(ReplayStore, FileIsWrittenPrivately) {
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), 1, -1, -400));
  EXPECT_EQ(file_text(), "[[1,-1]]");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(config_dir() / ("seen-tasks.json.tmp." + std::to_string(::getpid()))));
}

TEST_F(ReplayStore, IdsAreKeptUntilTheGraceAfterExpiryHasPassed) {
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), 5, kNow, kNow));
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 5, kNow, kNow + 300));
  EXPECT_TRUE(trust::record_task_if_new(store_, config_dir(), 5, kNow, kNow + 301));
}

TEST_F(ReplayStore, ExpiryOfTheLargestValueNeverOverflows) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), 5, max, kNow));
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 5, max, max));
}

TEST_F(ReplayStore, PruningAloneIsWrittenBackOnAReplay) {
  test::write_text_file(file(), "[[1,-1],[2,1700000060]]");
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 2, kNow + 60, kNow));
  EXPECT_EQ(file_text(), "[[2,1700000060]]");
}

TEST_F(ReplayStore, OldestEntriesGoBeyond1024) {
  // All but the last of a full list come from the file (each recording rewrites it,
  // a thousand of them take seconds); the last one fills the list through the store.
  std::string text = "[";
  for (std::uint64_t id = 1; id < trust::kMaxSeenTasks; ++id) {
    text += (id > 1 ? "," : "") + std::string("[") + std::to_string(id) + "," + std::to_string(kNow + 60) + "]";
  }
  test::write_text_file(file(), text + "]");
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), trust::kMaxSeenTasks, kNow + 60, kNow));
  trust::SeenTaskList full = trust::load_seen_tasks(config_dir());
  ASSERT_EQ(full.size(), trust::kMaxSeenTasks);
  EXPECT_EQ(full.front().id, 1u);
  EXPECT_EQ(full.back().id, trust::kMaxSeenTasks);
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), 1025, kNow + 60, kNow));
  trust::SeenTaskList stored = trust::load_seen_tasks(config_dir());
  ASSERT_EQ(stored.size(), trust::kMaxSeenTasks);
  EXPECT_EQ(stored.front().id, 2u);
  EXPECT_EQ(stored.back().id, 1025u);
  EXPECT_TRUE(trust::record_task_if_new(store_, config_dir(), 1, kNow + 60, kNow));
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 1, kNow + 60, kNow));
}

TEST_F(ReplayStore, LoadingKeepsOrderAndAppliesNoCap) {
  std::string text = "[";
  for (int id = 1; id <= 1100; ++id) {
    text += (id > 1 ? "," : "") + std::string("[") + std::to_string(id) + ",5]";
  }
  test::write_text_file(file(), text + "]");
  trust::SeenTaskList stored = trust::load_seen_tasks(config_dir());
  ASSERT_EQ(stored.size(), 1100u);
  EXPECT_EQ(stored[0], (trust::SeenTask{1, 5}));
  EXPECT_EQ(stored[1099], (trust::SeenTask{1100, 5}));
}

TEST_F(ReplayStore, ReadsAnyJsonWhiteSpace) {
  test::write_text_file(file(), " [ [ 18446744073709551615 ,\n-9223372036854775808 ] ]\r\n\t");
  EXPECT_EQ(trust::load_seen_tasks(config_dir()),
            (trust::SeenTaskList{{std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}}));
}

TEST_F(ReplayStore, MalformedFilesGiveAnEmptyStore) {
  const char* cases[] = {
      "",
      "{}",
      "[[1]]",
      "[[1,2,3]]",
      "[[\"1\",2]]",
      "[[-1,2]]",
      "[[1,9223372036854775808]]",
      "[[1,2.5]]",
      "[{\"id\":1,\"exp\":2}]",
      "[[1,2]] x",
      "\xEF\xBB\xBF[[1,2]]",
      "[[1,2]]\f",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    test::write_text_file(file(), text);
    EXPECT_TRUE(trust::load_seen_tasks(config_dir()).empty());
  }
}

TEST_F(ReplayStore, LinkedFileIsIgnoredAndNeverWrittenThrough) {
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  test::write_text_file(elsewhere, "[[7,1700000060]]");
  fs::create_directories(config_dir());
  fs::create_symlink(elsewhere, file());

  EXPECT_TRUE(trust::load_seen_tasks(config_dir()).empty());
  EXPECT_TRUE(trust::record_task_if_new(store_, config_dir(), 7, kNow + 60, kNow));
  EXPECT_EQ(test::read_text_file(elsewhere), "[[7,1700000060]]");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  // The store still refuses the replay from memory.
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir(), 7, kNow + 60, kNow));
}

TEST_F(ReplayStore, LinkedDirectoryAncestorIsRefused) {
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real / "config");
  test::write_text_file(real / "config" / trust::kSeenTasksFileName, "[[7,1700000060]]");
  const fs::path linked = dir_.path() / "linked";
  fs::create_directory_symlink(real, linked);

  EXPECT_TRUE(trust::load_seen_tasks(linked / "config").empty());
  trust::save_seen_tasks(linked / "config", {{8, 9}});
  EXPECT_EQ(test::read_text_file(real / "config" / trust::kSeenTasksFileName), "[[7,1700000060]]");
}

TEST_F(ReplayStore, SpellingsOfOneDirectoryShareAStore) {
  ASSERT_TRUE(trust::record_task_if_new(store_, config_dir(), 3, kNow + 60, kNow));
  fs::remove(file());  // only the in-memory store can refuse now
  EXPECT_FALSE(trust::record_task_if_new(store_, config_dir() / "", 3, kNow + 60, kNow));
  EXPECT_FALSE(trust::record_task_if_new(store_, dir_.path() / "." / "config", 3, kNow + 60, kNow));
}

TEST_F(ReplayStore, EmptyStoreIsWrittenAsAnEmptyArray) {
  trust::save_seen_tasks(config_dir(), {});
  EXPECT_EQ(file_text(), "[]");
}

}  // namespace
}  // namespace tarvexo::trust
