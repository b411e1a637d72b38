#include "delivery/peercache/package_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "foundation/crypto.hpp"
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

TEST_F(PackageStoreTest, VerifiesPlainFilesUpToTheCap) {
  const auto file = dir_ / "package";
  test::write_text_file(file, "content");
  const std::string digest = sha256_hex(std::string_view("content"));
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(verify_file_sha256(file, digest), true);
  EXPECT_EQ(verify_file_sha256(file, upper), true);
  EXPECT_EQ(verify_file_sha256(file, " " + digest), false);
  EXPECT_EQ(verify_file_sha256(file, std::string(64, 'a')), false);
  EXPECT_EQ(verify_file_sha256(file, digest.substr(1)), false);
  fs::create_symlink(file, dir_ / "link");
  EXPECT_EQ(verify_file_sha256(dir_ / "link", digest), false);
  EXPECT_FALSE(verify_file_sha256(dir_ / "missing", digest));

  const auto large = dir_ / "large";
  test::write_text_file(large, "");
  fs::resize_file(large, kMaxPackageBytes);
  Sha256Hasher hasher;
  const std::string block(kMebibyte, '\0');
  for (std::uint64_t i = 0; i < kMaxPackageBytes / kMebibyte; ++i) hasher.update(block);
  const std::string zeros = hex_encode(hasher.finish());
  EXPECT_EQ(verify_file_sha256(large, zeros), true);
  fs::resize_file(large, kMaxPackageBytes + 1);
  EXPECT_EQ(verify_file_sha256(large, zeros), false);
}

TEST_F(PackageStoreTest, EvictsTheOldestToTheBudget) {
  const auto now = fs::file_time_type::clock::now();
  const std::pair<int, std::uint64_t> files[] = {{1, 60}, {2, 50}, {3, 40}};
  for (const auto& [n, mib] : files) {
    add(hash_name(n));
    fs::resize_file(store() / hash_name(n), mib * kMebibyte);
    fs::last_write_time(store() / hash_name(n), now - std::chrono::hours(10 - n));
  }
  // Not packages: never counted or removed.
  test::write_text_file(store() / "notes.txt", "x");
  fs::resize_file(store() / "notes.txt", 500 * kMebibyte);
  fs::create_symlink(store() / hash_name(1), store() / hash_name(9));
  evict_package_cache(store(), 100 * kMebibyte);
  EXPECT_FALSE(fs::exists(store() / hash_name(1)));
  EXPECT_TRUE(fs::exists(store() / hash_name(2)));
  EXPECT_TRUE(fs::exists(store() / hash_name(3)));
  EXPECT_TRUE(fs::exists(store() / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(store() / hash_name(9)));
}

TEST_F(PackageStoreTest, ALinkedStoreIsNeitherFilledNorEmptied) {
  test::TempDir elsewhere;
  test::write_text_file(elsewhere / "pkg-cache" / hash_name(1), "victim");
  fs::resize_file(elsewhere / "pkg-cache" / hash_name(1), 200 * kMebibyte);
  fs::create_directory_symlink(elsewhere / "pkg-cache", store());
  test::write_text_file(dir_ / "download", "package");
  store_package_in_cache(dir_.path(), dir_ / "download", hash_name(2), 100);
  evict_package_cache(store(), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "pkg-cache" / hash_name(1)));
  EXPECT_FALSE(fs::exists(elsewhere / "pkg-cache" / hash_name(2)));
}

TEST_F(PackageStoreTest, StoresOnceUnderTheHashAndEvicts) {
  test::write_text_file(dir_ / "download", "package");
  store_package_in_cache(dir_.path(), dir_ / "download", hash_name(1), 100);
  EXPECT_EQ(test::read_text_file(store() / hash_name(1)), "package");
  EXPECT_EQ(test::file_mode(store() / hash_name(1)), 0644u);
  EXPECT_TRUE(test::names_containing(store(), ".tmp-").empty());

  // An existing entry is kept as it is, but the store is still brought to its budget.
  test::write_text_file(dir_ / "other", "different");
  add(hash_name(2));
  fs::resize_file(store() / hash_name(2), 150 * kMebibyte);
  fs::last_write_time(store() / hash_name(2), fs::file_time_type::clock::now() - std::chrono::hours(1));
  store_package_in_cache(dir_.path(), dir_ / "other", hash_name(1), 0);
  EXPECT_EQ(test::read_text_file(store() / hash_name(1)), "package");
  EXPECT_FALSE(fs::exists(store() / hash_name(2)));
}

}  // namespace
}  // namespace tarvexo::delivery::peercache
