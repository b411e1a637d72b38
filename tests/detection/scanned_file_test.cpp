#include "detection/scanned_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/files.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

TEST(ScannedFile, ReadsOnlyARegularFileWithinTheCap) {
  test::TempDir dir;
  test::write_text_file(dir / "file", "0123456789");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read_scanned_file(dir / "file", 10), "0123456789");
  EXPECT_EQ(read_scanned_file(dir / "file", 9), std::nullopt);
  EXPECT_EQ(read_scanned_file(dir / "link", 10), std::nullopt);
  EXPECT_EQ(read_scanned_file(dir / "dir", 10), std::nullopt);
  EXPECT_EQ(read_scanned_file(dir / "missing", 10), std::nullopt);
  // Neither a FIFO without a writer nor one with a writer that never writes holds
  // the reader.
  EXPECT_EQ(read_scanned_file(dir / "fifo", 10), std::nullopt);
  UniqueFd writer(::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.is_open());
  EXPECT_EQ(read_scanned_file(dir / "fifo", 10), std::nullopt);
}

// A file that reports a size of 0 and then yields more bytes than the cap stands in
// for one that grows while it is read: the cap holds on the read itself.
TEST(ScannedFile, TheCapHoldsOnTheReadItself) {
  struct stat info {};
  ASSERT_EQ(::stat("/proc/self/status", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  EXPECT_EQ(read_scanned_file("/proc/self/status", 16), std::nullopt);
  const auto whole = read_scanned_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), 16u);
}

}  // namespace
}  // namespace tarvexo::detection
