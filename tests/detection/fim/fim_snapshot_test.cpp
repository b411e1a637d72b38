#include "detection/fim/fim_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto.hpp"
#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection::fim {
namespace {
namespace fs = std::filesystem;

class FimSnapshotTest : public ::testing::Test {
 protected:
  fs::path at(std::string_view relative) const { return root_.path() / relative; }
  void write(std::string_view relative, std::string_view text) const {
    test::write_text_file(at(relative), text);
  }
  FimSnapshot snapshot(std::vector<std::string> paths, bool recursive = false,
                       std::vector<std::string> ignore = {}, std::vector<std::string> nodiff = {},
                       std::vector<std::string> restrict_to = {}) const {
    return collect_fim_snapshot(paths, ignore, nodiff, recursive, restrict_to);
  }
  const FimEntry* find(const FimSnapshot& snap, const fs::path& path) const {
    for (const FimEntry& e : snap) {
      if (e.path == path.string()) return &e;
    }
    return nullptr;
  }
  static std::vector<std::string> names(const FimSnapshot& snap) {
    std::vector<std::string> out;
    for (const FimEntry& e : snap) out.push_back(fs::path(e.path).filename().string());
    return out;
  }

  test::TempSystemRoot root_;
};

TEST_F(FimSnapshotTest, FixedFilesLaunchItemsThenPolicyPathsWithTheirFields) {
  write("etc/hosts", "127.0.0.1 localhost\r\npassword=hunter2\n");
  write("etc/ssh/sshd_config", "PermitRootLogin no\n");
  write("Library/LaunchAgents/b.plist", "<plist/>");
  write("Library/LaunchDaemons/a.plist", "<plist/>");
  write("watched/app.conf", "x=1\n");
  ::chmod(at("etc/hosts").c_str(), 04644);

  const FimSnapshot snap = snapshot({at("watched").string()});
  EXPECT_EQ(names(snap), (std::vector<std::string>{"hosts", "sshd_config", "a.plist", "b.plist",
                                                   "app.conf"}));
  const FimEntry& hosts = snap[0];
  struct stat info {};
  ASSERT_EQ(::stat(at("etc/hosts").c_str(), &info), 0);
  EXPECT_EQ(hosts.kind, "file");
  EXPECT_EQ(hosts.sha256, sha256_hex(std::string_view("127.0.0.1 localhost\r\npassword=hunter2\n")));
  EXPECT_EQ(hosts.size, 38u);
  EXPECT_EQ(hosts.mode, 04644u);
  EXPECT_EQ(hosts.owner, "uid:" + std::to_string(info.st_uid));
  EXPECT_EQ(hosts.gid, info.st_gid);
  EXPECT_EQ(hosts.inode, info.st_ino);
  EXPECT_EQ(hosts.mtime, static_cast<std::uint64_t>(info.st_mtime));
  EXPECT_EQ(hosts.preview, "127.0.0.1 localhost\npassword=[REDACTED]\n");
  EXPECT_EQ(snap[2].kind, "launchd");
  EXPECT_EQ(snap[2].preview, std::nullopt);
}

TEST_F(FimSnapshotTest, HashCoversTheFirst16MiBOnly) {
  const std::string prefix(kFimHashPrefixBytes, 'p');
  write("big.bin", prefix + "tail-one");
  write("empty", "");
  const FimSnapshot snap = snapshot({at("big.bin").string(), at("empty").string()});
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].sha256, sha256_hex(std::string_view(prefix)));
  EXPECT_EQ(snap[0].size, kFimHashPrefixBytes + 8);
  EXPECT_EQ(snap[0].preview, std::nullopt);
  EXPECT_EQ(snap[1].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(snap[1].preview, std::nullopt);
}

TEST_F(FimSnapshotTest, LinksAndPreviewRefusals) {
  write("real/target.txt", "target text\n");
  write("real/linked.plist.src", "<plist/>");
  fs::create_directories(at("Library/LaunchDaemons"));
  fs::create_symlink(at("real/linked.plist.src"), at("Library/LaunchDaemons/linked.plist"));
  fs::create_symlink(at("real/target.txt"), at("link.txt"));
  fs::create_symlink(at("real"), at("linkdir"));
  write("tokens/app.conf", "a=1\n");
  write("conf/.env.local", "a=1\n");
  write("conf/nul.txt", std::string("a\0b", 3));
  write("conf/latin1.txt", "caf\xE9\n");
  write("conf/big.txt", std::string(kMaxFimPreviewFileBytes + 1, 'a'));
  write("conf/nodiff.txt", "a=1\n");
  write("conf/ignored.txt", "a=1\n");
  write("conf/plain.txt", "a=1\n");

  const FimSnapshot snap = snapshot(
      {at("link.txt").string(), at("linkdir/target.txt").string(), at("tokens/app.conf").string(),
       at("conf").string()},
      false, {"ignored.txt"}, {"*/nodiff.*"});
  // The linked plist is taken (and hashed through its link); the linked policy item is not.
  const FimEntry* plist = find(snap, at("Library/LaunchDaemons/linked.plist"));
  ASSERT_NE(plist, nullptr);
  EXPECT_EQ(plist->sha256, sha256_hex(std::string_view("<plist/>")));
  EXPECT_EQ(find(snap, at("link.txt")), nullptr);
  EXPECT_EQ(find(snap, at("conf/ignored.txt")), nullptr);

  struct Want {
    std::string_view path;
    bool preview;
  };
  const Want wants[] = {{"linkdir/target.txt", false}, {"tokens/app.conf", false},
                        {"conf/.env.local", false},    {"conf/nul.txt", false},
                        {"conf/latin1.txt", false},    {"conf/big.txt", false},
                        {"conf/nodiff.txt", false},    {"conf/plain.txt", true}};
  for (const Want& want : wants) {
    const FimEntry* e = find(snap, at(want.path));
    ASSERT_NE(e, nullptr) << want.path;
    EXPECT_EQ(e->preview.has_value(), want.preview) << want.path;
  }
}

TEST_F(FimSnapshotTest, FilesBelowTheSystemsOwnRootLinksGetNoPreviewEither) {
  // The first root link of this system (on macOS "etc" into "private/etc"), laid
  // out under the test root the way the system has it.
  const platform::RootLink link = platform::os_root_links().front();
  write(std::string(link.target) + "/app.conf", "a=1\n");
  fs::create_directory_symlink(at(link.target), at(link.link));
  write("plain/app.conf", "a=1\n");

  const fs::path linked = at(link.link) / "app.conf";
  const FimSnapshot snap = snapshot({linked.string(), at("plain/app.conf").string()});
  const FimEntry* through_link = find(snap, linked);
  ASSERT_NE(through_link, nullptr);
  EXPECT_EQ(through_link->preview, std::nullopt);
  const FimEntry* plain = find(snap, at("plain/app.conf"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->preview, "a=1\n");
}

TEST_F(FimSnapshotTest, AFifoSwappedInIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  FimSnapshot snap;
  // Opening a FIFO for reading would wait for a writer; the pass must not.
  EXPECT_FALSE(build_fim_entry(snap, at("fifo"), kFimKindFile, {}, {}));
  EXPECT_TRUE(snap.empty());
  // Asked directly for a link, the entry follows it but takes no preview from it.
  write("secret-free.txt", "text\n");
  fs::create_symlink(at("secret-free.txt"), at("alias.txt"));
  ASSERT_TRUE(build_fim_entry(snap, at("alias.txt"), kFimKindFile, {}, {}));
  EXPECT_EQ(snap[0].sha256, sha256_hex(std::string_view("text\n")));
  EXPECT_EQ(snap[0].preview, std::nullopt);
}

TEST_F(FimSnapshotTest, LaunchDirectoriesTakeTwentyLowerCasePlistsInPathOrder) {
  for (int i = 0; i < 25; ++i) {
    write("Library/LaunchAgents/item" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".plist",
          "<plist/>");
  }
  write("Library/LaunchDaemons/.plist", "x");
  write("Library/LaunchDaemons/X.PLIST", "x");
  fs::create_directories(at("Library/LaunchDaemons/dir.plist"));
  write("Library/LaunchDaemons/z.plist", "x");
  const FimSnapshot snap = snapshot({});
  ASSERT_EQ(snap.size(), 21u);
  EXPECT_EQ(names(snap).front(), "z.plist");
  EXPECT_EQ(names(snap)[1], "item00.plist");
  EXPECT_EQ(names(snap).back(), "item19.plist");
}

TEST_F(FimSnapshotTest, PolicyItemsAreCheckedAndCountedUpToThirty) {
  write("w/ok.txt", "x");
  write("w/later.txt", "x");
  std::vector<std::string> items = {"", "   ", at("w/../w/ok.txt").string(),
                                    std::string("/a\0b", 4), "/" + std::string(240, 'a')};
  while (items.size() < kMaxFimPolicyItems - 1) items.push_back(at("missing").string());
  items.push_back("  " + at("w/ok.txt").string() + "\t");  // item 30, trimmed
  items.push_back(at("w/later.txt").string());             // item 31, never looked at
  EXPECT_EQ(names(snapshot(items)), (std::vector<std::string>{"ok.txt"}));
}

TEST_F(FimSnapshotTest, RestrictFiltersWalkedFilesOnly) {
  write("etc/hosts", "h");
  write("single.txt", "x");
  write("dir/a.conf", "x");
  write("dir/b.txt", "x");
  const FimSnapshot snap =
      snapshot({at("single.txt").string(), at("dir").string()}, false, {}, {}, {"*.conf"});
  EXPECT_EQ(names(snap), (std::vector<std::string>{"hosts", "single.txt", "a.conf"}));
}

TEST_F(FimSnapshotTest, WalkBudgetsDepthAndTheSnapshotCap) {
  for (int i = 0; i < 150; ++i) write("flat/f" + std::to_string(1000 + i), "x");
  write("flat/sub/deep.txt", "x");
  EXPECT_EQ(snapshot({at("flat").string()}).size(), kFimWalkBudget);

  write("tree/l1/l2/l3/at3.txt", "x");
  write("tree/l1/l2/l3/l4/at4.txt", "x");
  write("tree/top.txt", "x");
  fs::create_symlink(at("tree/l1"), at("tree/loop"));
  EXPECT_EQ(names(snapshot({at("tree").string()}, true)),
            (std::vector<std::string>{"top.txt", "at3.txt"}));
  EXPECT_EQ(names(snapshot({at("tree").string()}, false)), (std::vector<std::string>{"top.txt"}));

  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 1000; ++i) write("many" + std::to_string(d) + "/f" + std::to_string(i), "");
  }
  write("last.txt", "x");
  const FimSnapshot full = snapshot({at("many0").string(), at("many1").string(),
                                     at("many2").string(), at("last.txt").string()},
                                    true);
  EXPECT_EQ(full.size(), kMaxFimSnapshotEntries);
  EXPECT_EQ(find(full, at("last.txt")), nullptr);
  EXPECT_EQ(fs::path(full.back().path).parent_path(), at("many1"));
}

TEST_F(FimSnapshotTest, RepeatedPathsKeepTheFirstEntry) {
  const std::string long_dir(200, 'd');
  write(long_dir + "/" + std::string(60, 'x') + "1", "one");
  write(long_dir + "/" + std::string(60, 'x') + "2", "two");
  write("same.txt", "x");
  const FimSnapshot snap =
      snapshot({at("same.txt").string(), at("same.txt").string(), at(long_dir).string()});
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].path.size(), kMaxFimPathChars);
  EXPECT_EQ(snap[1].sha256, sha256_hex(std::string_view("one")));
}

}  // namespace
}  // namespace tarvexo::detection::fim
