#include "foundation/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

TEST(ReadFileCapped, RefusesLargerFiles) {
  TempDir tmp;
  write_text_file(tmp / "f", "12345");
  EXPECT_EQ(read_file_capped(tmp / "f", 5).value(), "12345");
  EXPECT_FALSE(read_file_capped(tmp / "f", 4));
  EXPECT_FALSE(read_file_capped(tmp / "missing", 4));
}

TEST(ReadFileIfPresent, TellsAnAbsentFileFromAnUnreadableOne) {
  TempDir tmp;
  write_text_file(tmp / "f", "text");
  fs::create_directories(tmp / "dir");
  EXPECT_EQ(read_file_if_present(tmp / "f", 10).value(), std::optional<std::string>("text"));
  EXPECT_EQ(read_file_if_present(tmp / "missing", 10).value(), std::nullopt);
  EXPECT_FALSE(read_file_if_present(tmp / "dir", 10));  // exists, cannot be read
  EXPECT_FALSE(read_file_if_present(tmp / "f", 3));
}

// Whatever a user puts where a file should be, the reader answers at once: a FIFO
// with no writer, a device, a directory and a socket are refused as not regular, a
// final link only where links are refused. The error's kind says which.
TEST(ReadRegularFileCapped, RefusesAnythingButARegularFileWithoutWaiting) {
  TempDir tmp;
  write_text_file(tmp / "file", "text");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  const UniqueFd bound_socket = test::bind_unix_socket(tmp / "socket");

  struct Case {
    fs::path path;
    FinalLink link;
    std::optional<std::string> read;  // none: refused as not a regular file
  };
  const Case cases[] = {
      {tmp / "file", FinalLink::refuse, "text"}, {tmp / "link", FinalLink::follow, "text"},
      {tmp / "fifo", FinalLink::follow, {}},     {tmp / "dir", FinalLink::follow, {}},
      {"/dev/null", FinalLink::follow, {}},      {tmp / "socket", FinalLink::follow, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_regular_file_capped(c.path, 10, c.link);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.read);
      EXPECT_TRUE(open_regular_file(c.path, c.link));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, ErrorKind::not_regular_file);
      // A socket cannot be opened at all; everything else opens and is refused.
      if (c.path != tmp / "socket") EXPECT_EQ(read.error().message, kNotRegularFile);
    }
  }
  auto linked = read_regular_file_capped(tmp / "link", 10, FinalLink::refuse);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ErrorKind::link_refused);
  auto missing = read_regular_file_capped(tmp / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::general);
  EXPECT_FALSE(read_regular_file_capped(tmp / "file", 3));
  auto opened = open_regular_file(tmp / "file");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.st_size, 4);
}

}  // namespace
}  // namespace tarvexo
