#include "host/settings_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;

TEST(SettingsFile, RefusesAnEmptyUpdate) {
  TempDir tmp;
  EXPECT_FALSE(update_settings_file(tmp / "s.json", std::span<const SettingPair>{}));
  EXPECT_FALSE(fs::exists(tmp / "s.json"));
}

TEST(SettingsFile, CreatesMissingParentsAndAcceptsABareFileName) {
  TempDir tmp;
  ASSERT_TRUE(update_settings_file(tmp / "a/b/s.json", {{"k", "v"}}));
  EXPECT_EQ(read_settings_file_value(tmp / "a/b/s.json", "k"), "v");

  test::ScopedCurrentPath cwd(tmp.path());
  ASSERT_TRUE(update_settings_file("bare.json", {{"k", "w"}}));
  EXPECT_EQ(read_text_file(tmp / "bare.json"), "{\n  \"k\": \"w\"\n}");
}

TEST(SettingsFile, RefusesALinkedDirectoryBeforeCreatingAnything) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(update_settings_file(tmp / "link/new/s.json", {{"k", "v"}}));
  EXPECT_FALSE(fs::exists(tmp / "real/new"));
}


// Any local user may open the directory, so writers must not wait on a lock that an
// outsider can take: they lock a private file of their own instead.
TEST(SettingsFile, AnOutsiderLockingTheDirectoryDoesNotStallWriters) {
  TempDir tmp;
  int dir_fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ASSERT_EQ(::flock(dir_fd, LOCK_EX), 0);
  EXPECT_TRUE(update_settings_file(tmp / "s.json", {{"k", "v"}}));
  ::close(dir_fd);

  struct stat info {};
  ASSERT_EQ(::lstat((tmp / ".settings.lock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SettingsFile, RefusesALockFileOthersCouldOpen) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& lock);
  };
  const Case cases[] = {
      {"readable by others",
       [](const fs::path& lock) {
         test::write_text_file(lock, "");
         fs::permissions(lock, fs::perms(0644));
       }},
      {"a link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); }},
      {"a directory", [](const fs::path& lock) { fs::create_directory(lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.plant(tmp / ".settings.lock");
    EXPECT_FALSE(update_settings_file(tmp / "s.json", {{"k", "v"}}));
    EXPECT_FALSE(fs::exists(tmp / "s.json"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  }
}

}  // namespace
}  // namespace tarvexo
