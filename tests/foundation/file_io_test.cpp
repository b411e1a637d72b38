#include "foundation/file_io.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvexo
