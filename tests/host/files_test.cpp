#include "host/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

bool has_temp_files(const fs::path& dir) { return !test::names_containing(dir, ".tmp.").empty(); }

TEST(SymlinkComponent, FindsLinksOnThePathAndItsAncestors) {
  TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(path_has_symlink_component(tmp / "real/sub/file"));
  EXPECT_TRUE(path_has_symlink_component(tmp / "link"));
  EXPECT_TRUE(path_has_symlink_component(tmp / "link/sub/missing/file"));
  EXPECT_FALSE(path_has_symlink_component(tmp / "missing/a/b"));
}

// A fixture root laid out like macOS: /etc and /var lead into /private.
TEST(SymlinkComponent, OsRootLinksAreResolvedOnlyWhenTheyPointWhereTheOsPutsThem) {
  TempDir root;
  static constexpr platform::RootLink kLinks[] = {{"etc", "private/etc"}, {"var", "private/var"},
                                                  {"tmp", "private/tmp"}};
  fs::create_directories(root / "private/etc/tarvexo");
  fs::create_directories(root / "private/var/db");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink("private/etc", root / "etc");
  fs::create_directory_symlink(root.path() / "private/var", root / "var");  // absolute form
  fs::create_directory_symlink("elsewhere", root / "tmp");
  fs::create_directory_symlink(root / "private/etc/tarvexo", root / "private/etc/sneaky");

  EXPECT_FALSE(path_has_symlink_component(root / "etc/tarvexo/machine.json", kLinks, root.path()));
  EXPECT_FALSE(path_has_symlink_component(root / "var/db/x", kLinks, root.path()));
  // A root link that points elsewhere is an ordinary link.
  EXPECT_TRUE(path_has_symlink_component(root / "tmp/x", kLinks, root.path()));
  // Every other link on the path is still refused.
  EXPECT_TRUE(path_has_symlink_component(root / "etc/sneaky/x", kLinks, root.path()));
  // Without the table the OS links count as links.
  EXPECT_TRUE(path_has_symlink_component(root / "etc/tarvexo/machine.json", {}, root.path()));
}

TEST(AtomicWrite, WritesCreatesDirectoriesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path dir = tmp / "a/b";
  ASSERT_TRUE(write_private_file_atomic(dir, "policy.json", "one"));
  EXPECT_EQ(read_text_file(dir / "policy.json"), "one");
  EXPECT_EQ(test::file_mode(dir / "policy.json"), 0600u);
  ASSERT_TRUE(write_private_file_atomic(dir, "policy.json", "two"));
  EXPECT_EQ(read_text_file(dir / "policy.json"), "two");
  EXPECT_FALSE(has_temp_files(dir));
}

TEST(AtomicWrite, FixedTemporaryNameIsGuardedLikeTheTarget) {
  TempDir tmp;
  AtomicWriteOptions options;
  options.temp_stem = "fixed";
  const fs::path planted = tmp / ("fixed.tmp." + std::to_string(::getpid()));
  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", planted);
  EXPECT_FALSE(write_file_atomic(tmp / "target", "x", options));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");

  fs::remove(planted);
  ASSERT_TRUE(write_file_atomic(tmp / "target", "x", options));
  EXPECT_EQ(read_text_file(tmp / "target"), "x");
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

TEST(AtomicWrite, RefusesLinksBeforeWritingAnything) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  auto through_dir = write_private_file_atomic(tmp / "linked/new", "f.json", "x");
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error().message, kLinkRefused);
  EXPECT_EQ(through_dir.error().kind, ErrorKind::link_refused);
  EXPECT_FALSE(fs::exists(tmp / "real/new"));

  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "real/f.json");
  auto through_target = write_private_file_atomic(tmp / "real", "f.json", "x");
  ASSERT_FALSE(through_target);
  EXPECT_EQ(through_target.error().message, kLinkRefused);
  EXPECT_EQ(through_target.error().kind, ErrorKind::link_refused);
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / "real/f.json"));

  fs::create_symlink(tmp / "victim", tmp / ("real/g.json.tmp." + std::to_string(::getpid())));
  auto through_temp = write_private_file_atomic(tmp / "real", "g.json", "x");
  ASSERT_FALSE(through_temp);
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
}

TEST(AtomicWrite, FollowingDirectoryLinksStillGuardsTheFileAndItsTemporary) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  AtomicWriteOptions options;
  options.follow_directory_links = true;
  ASSERT_TRUE(write_file_atomic(tmp / "linked/f.json", "x", options));
  EXPECT_EQ(read_text_file(tmp / "real/f.json"), "x");
  EXPECT_FALSE(has_temp_files(tmp / "real"));

  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "real/g.json");
  auto through_target = write_file_atomic(tmp / "linked/g.json", "x", options);
  ASSERT_FALSE(through_target);
  EXPECT_EQ(through_target.error().message, kLinkRefused);
  fs::create_symlink(tmp / "victim", tmp / ("real/h.json.tmp." + std::to_string(::getpid())));
  EXPECT_FALSE(write_file_atomic(tmp / "linked/h.json", "x", options));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
}

TEST(AtomicWrite, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir tmp;
  fs::create_directories(tmp / "d/target.json");  // a directory cannot be replaced by a file
  write_text_file(tmp / "d/target.json/inner", "old");
  auto r = write_file_atomic(tmp / "d/target.json", "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(read_text_file(tmp / "d/target.json/inner"), "old");
  EXPECT_FALSE(has_temp_files(tmp / "d"));
}

TEST(AtomicWrite, GivesTheFileTheModeAndOwnerAskedFor) {
  TempDir tmp;
  AtomicWriteOptions options;
  options.mode = 0644;
  options.owner = FileOwner{::geteuid(), ::getegid()};
  if (::geteuid() == 0) options.owner = FileOwner{4321, 4322};
  ASSERT_TRUE(write_file_atomic(tmp / "hosts", "x", options));
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "hosts").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, options.owner->uid);
  EXPECT_EQ(info.st_gid, options.owner->gid);
}

// Files replaced on the system's behalf keep what they had; a new one gets the mode
// asked for.
TEST(AtomicWrite, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  TempDir tmp;
  const AtomicWriteOptions options{.mode = 0666, .apply_umask = true, .keep_target_mode_and_owner = true};
  write_text_file(tmp / "pf.conf", "old");
  fs::permissions(tmp / "pf.conf", fs::perms(0640));
  FileOwner owner{::geteuid(), ::getegid()};
  if (::geteuid() == 0) {
    owner = FileOwner{4321, 4322};
    ASSERT_EQ(::chown((tmp / "pf.conf").c_str(), owner.uid, owner.gid), 0);
  }
  ASSERT_TRUE(write_file_atomic(tmp / "pf.conf", "new", options));
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "pf.conf").c_str(), &info), 0);
  EXPECT_EQ(read_text_file(tmp / "pf.conf"), "new");
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, owner.uid);
  EXPECT_EQ(info.st_gid, owner.gid);

  const mode_t mask = ::umask(022);
  const bool fresh = write_file_atomic(tmp / "fresh", "new", options).has_value();
  ::umask(mask);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(test::file_mode(tmp / "fresh"), 0644u);
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

// A write that fails halfway (at a file-size limit here, as at a full disk) leaves the
// old file whole and no temporary file beside it, whether its bytes were in memory or
// copied from another file.
TEST(AtomicWrite, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
  TempDir tmp;
  write_text_file(tmp / "state.json", "old");
  const std::string text(256 * 1024, 'n');
  write_text_file(tmp / "download", text);
  const std::string too_large = std::strerror(EFBIG);
  {
    test::FileSizeLimit limit(100 * 1024);
    auto written = write_file_atomic(tmp / "state.json", text);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, too_large);
    auto copied = copy_file_atomic(tmp / "state.json", tmp / "download");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, too_large);
  }
  EXPECT_EQ(read_text_file(tmp / "state.json"), "old");
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

// A temporary name of the file's own is guarded as the default one is: a link there
// is refused, and a leftover is replaced, never written through.
TEST(AtomicWrite, ACallersTemporaryNameIsGuardedLikeTheDefault) {
  TempDir tmp;
  const AtomicWriteOptions options{.temp_name = "link.txt.tmp", .mode = 0644};
  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "link.txt.tmp");
  auto linked = write_file_atomic(tmp / "link.txt", "x", options);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ErrorKind::link_refused);
  fs::remove(tmp / "link.txt.tmp");

  fs::create_hard_link(tmp / "victim", tmp / "link.txt.tmp");
  ASSERT_TRUE(write_file_atomic(tmp / "link.txt", "x", options));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
  EXPECT_EQ(read_text_file(tmp / "link.txt"), "x");
  EXPECT_EQ(test::file_mode(tmp / "link.txt"), 0644u);
  EXPECT_FALSE(fs::exists(tmp / "link.txt.tmp"));
}

// A copy takes its content from a regular file, many blocks long, without holding it;
// a FIFO put in the source's place is refused at once, and the target stays as it was.
TEST(AtomicCopy, CopiesARegularFileAndRefusesAnythingElse) {
  TempDir tmp;
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i) content += std::to_string(i) + "\n";
  write_text_file(tmp / "download", content);
  ASSERT_TRUE(copy_file_atomic(tmp / "store/package", tmp / "download", {.mode = 0644}));
  EXPECT_EQ(read_text_file(tmp / "store/package"), content);
  EXPECT_EQ(test::file_mode(tmp / "store/package"), 0644u);
  EXPECT_FALSE(has_temp_files(tmp / "store"));

  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto from_fifo = copy_file_atomic(tmp / "store/package", tmp / "fifo");
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().kind, ErrorKind::not_regular_file);
  EXPECT_FALSE(copy_file_atomic(tmp / "store/package", tmp / "missing"));
  EXPECT_EQ(read_text_file(tmp / "store/package"), content);
  EXPECT_FALSE(has_temp_files(tmp / "store"));
}

TEST(AtomicWrite, ALeftoverAtTheFixedTemporaryNameIsReplacedNotWrittenThrough) {
  TempDir tmp;
  write_text_file(tmp / "victim", "keep");
  // A hard link shares the victim's content: opening it for writing would change both.
  fs::create_hard_link(tmp / "victim", tmp / ("f.json.tmp." + std::to_string(::getpid())));
  ASSERT_TRUE(write_file_atomic(tmp / "f.json", "new"));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
  EXPECT_EQ(read_text_file(tmp / "f.json"), "new");
  EXPECT_FALSE(has_temp_files(tmp.path()));
}

TEST(AtomicWrite, RandomTemporaryNamesModesAndStages) {
  TempDir tmp;
  AtomicWriteOptions options;
  options.temp_prefix = ".f.work-";
  options.temp_suffix = ".tmp";
  options.mode = 0666;
  options.apply_umask = true;
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic_staged(tmp / "new/deeper/f", "x", options));
  ::umask(mask);
  EXPECT_EQ(read_text_file(tmp / "new/deeper/f"), "x");
  EXPECT_EQ(test::file_mode(tmp / "new/deeper/f"), 0644u);
  EXPECT_TRUE(test::names_containing(tmp / "new/deeper", ".f.work-").empty());

  write_text_file(tmp / "plain", "a file where a folder should be");
  auto blocked = write_file_atomic_staged(tmp / "plain/sub/f", "x", options);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().stage, AtomicWriteStage::directories);
  fs::create_directories(tmp / "dir/target");
  auto rename = write_file_atomic_staged(tmp / "dir/target", "x", options);
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().stage, AtomicWriteStage::rename);
  EXPECT_TRUE(test::names_containing(tmp / "dir", ".f.work-").empty());
}

TEST(AtomicWrite, FoldersAreMadeOneByOneWithoutFollowingLinks) {
  TempDir tmp;
  TempDir outside;
  fs::create_directories(tmp / "a");
  fs::create_directory_symlink(outside.path(), tmp / "a/b");
  auto made = create_directories_without_links(tmp / "a/b/c/d");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, kLinkRefused);
  EXPECT_EQ(made.error().kind, ErrorKind::link_refused);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  ASSERT_TRUE(create_directories_without_links(tmp / "a/x/y"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/x/y"));
  ASSERT_TRUE(create_directories_without_links(tmp / "a/x/y"));
}

TEST(StaleTemporaries, OnlyDeadWritersRegularFilesAndTheNamesAsked) {
  TempDir dir;
  // Pids above the kernel's limit cannot be running.
  const fs::path stored = dir / "0a1b.qbin.tmp.4194305";
  const fs::path state = dir / "siem-state.tmp.4194306";
  const fs::path own = dir / ("seen-tasks.tmp." + std::to_string(::getpid()));
  const fs::path target = dir / "kept-target";
  const fs::path linked = dir / "x.tmp.4194307";
  const fs::path not_a_pid = dir / "x.tmp.12a";
  const fs::path no_stem = dir / ".tmp.4194308";
  for (const auto& file : {stored, state, own, target, not_a_pid, no_stem}) write_text_file(file, "x");
  fs::create_symlink(target, linked);
  fs::create_directory(dir / "y.tmp.4194309");

  remove_stale_temporary_files(dir.path(), "siem-state");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(stored));

  remove_stale_temporary_files(dir.path());
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(not_a_pid));
  EXPECT_TRUE(fs::exists(no_stem));
  EXPECT_TRUE(fs::is_directory(dir / "y.tmp.4194309"));
}

TEST(StaleTemporaries, ReadsThePidOfATemporaryName) {
  const struct {
    std::string_view name;
    std::string_view stem;
    std::optional<pid_t> pid;
  } cases[] = {
      {"siem-state.tmp.42", "siem-state", 42},
      {"siem-state.tmp.42", "", 42},
      {"a.json.tmp.7", "", 7},
      {"siem-statex.tmp.42", "siem-state", std::nullopt},
      {"siem-state.tmp.", "siem-state", std::nullopt},
      {"siem-state.tmp.0", "siem-state", std::nullopt},
      {"siem-state.tmp.+4", "siem-state", std::nullopt},
      {"siem-state.tmp.99999999999", "siem-state", std::nullopt},
      {"siem-state.json", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_file_pid(c.name, c.stem), c.pid) << c.name;
}

// A mode change lands on the one regular file the path names, or nowhere: a second
// name, a final link, a FIFO, a socket or a directory is refused and every file keeps
// its mode.
TEST(SetFileMode, ChangesOnlyARegularFileWithOneName) {
  TempDir tmp;
  write_text_file(tmp / "single", "a");
  write_text_file(tmp / "outside", "b");
  fs::permissions(tmp / "outside", fs::perms(0640));
  fs::create_hard_link(tmp / "outside", tmp / "second-name");
  fs::create_symlink(tmp / "outside", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir");
  const UniqueFd bound_socket = test::bind_unix_socket(tmp / "socket");

  ASSERT_TRUE(set_file_mode(tmp / "single", 0604, FileOwner{::geteuid(), ::getegid()}));
  EXPECT_EQ(test::file_mode(tmp / "single"), 0604u);
  for (const char* name : {"second-name", "link", "fifo", "socket", "dir"}) {
    SCOPED_TRACE(name);
    auto changed = set_file_mode(tmp / name, 0666);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, kModeChangeRefused);
  }
  EXPECT_EQ(test::file_mode(tmp / "outside"), 0640u);
  EXPECT_EQ(test::file_mode(tmp / "fifo"), 0600u);
  auto missing = set_file_mode(tmp / "missing", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
}

}  // namespace
}  // namespace tarvexo
