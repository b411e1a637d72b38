#include "delivery/peercache/package_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace tarvexo::delivery::peercache {
namespace {
namespace fs = std::filesystem;

std::string hash_name(int n, char fill = 'a') {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), fill) + text;
}

class PackageStoreTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "pkg-cache"; }
  void add(const std::string& name) { test::write_text_file(store() / name, "package"); }
  test::TempDir dir_;
};

TEST_F(PackageStoreTest, ListsQualifyingNamesSortedInLowerCase) {
  add(hash_name(2));
  add(hash_name(1, 'B'));
  add(hash_name(3, 'c') + ".part");
  add("readme.txt");
  add(std::string(63, 'a'));
  add(std::string(63, 'a') + "g");
  fs::create_directories(store() / hash_name(4));
  fs::create_symlink(store() / hash_name(2), store() / hash_name(5));
  EXPECT_EQ(list_cached_packages(dir_.path()),
            (std::vector<std::string>{hash_name(2), hash_name(1, 'b')}));
}

TEST_F(PackageStoreTest, StopsAtFiftyNames) {
  for (int n = 0; n < 60; ++n) add(hash_name(n));
  auto names = list_cached_packages(dir_.path());
  EXPECT_EQ(names.size(), 50u);
  EXPECT_TRUE(std::ranges::is_sorted(names));
}

TEST_F(PackageStoreTest, NothingWithoutAStoreOrThroughALinkedStore) {
  EXPECT_TRUE(list_cached_packages(dir_.path()).empty());
  test::TempDir elsewhere;
  test::write_text_file(elsewhere / "pkg-cache" / hash_name(1), "package");
  fs::create_directory_symlink(elsewhere / "pkg-cache", store());
  EXPECT_TRUE(list_cached_packages(dir_.path()).empty());
}

}  // namespace
}  // namespace tarvexo::delivery::peercache
