#include "collectors/syslog/syslog_spool.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tarvexo::collectors::syslog {
namespace {
namespace fs = std::filesystem;

SyslogBatchItem spooled(std::string line) { return {std::move(line), "198.51.100.4", "@1700000001"}; }

TEST(SyslogSpool, WriteThenReloadKeepsOrderAndText) {
  test::TempDir dir;
  const fs::path spool = dir / "sub" / "queue.jsonl";
  SyslogPendingQueue pending{spooled("<13>first \xC3\xA9"), spooled("second \"quoted\"\\"), spooled("third\x1f")};
  ASSERT_TRUE(write_syslog_spool(spool, pending));

  EXPECT_EQ(reload_syslog_spool(spool), pending);
  EXPECT_EQ(test::read_text_file(spool), syslog_spool_text(pending));
  struct stat info {};
  ASSERT_EQ(::stat(spool.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "sub" / ("syslog-spool.tmp." + std::to_string(::getpid()))));
}

TEST(SyslogSpool, EmptyQueueRemovesTheFile) {
  test::TempDir dir;
  const fs::path spool = dir / "spool";
  ASSERT_TRUE(write_syslog_spool(spool, {spooled("x")}));
  ASSERT_TRUE(fs::exists(spool));
  ASSERT_TRUE(write_syslog_spool(spool, {}));
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_TRUE(write_syslog_spool(spool, {}));  // already gone: still fine
}

TEST(SyslogSpool, ReloadSkipsLinesThatAreNotItems) {
  const std::string text =
      "{\"line\":\"broken\",\"source_ip\":\n"
      "{\"line\":\"four keys\",\"source_ip\":\"10.0.0.1\",\"received_at\":\"@5\",\"extra\":1}\r\n"
      "[\"array line\",\"10.0.0.2\",\"@6\"]\n"
      "\n"
      "[\"two strings\",\"10.0.0.2\"]\n"
      "[\"four\",\"strings\",\"in\",\"array\"]\n"
      "{\"line\":\"twice\",\"line\":\"x\",\"source_ip\":\"10.0.0.1\",\"received_at\":\"@5\"}\n"
      "{\"line\":5,\"source_ip\":\"10.0.0.1\",\"received_at\":\"@5\"}\n"
      "  {\"received_at\":\"@7\",\"source_ip\":\"::1\",\"line\":\"any order\"}  ";
  SyslogPendingQueue expected{{"four keys", "10.0.0.1", "@5"},
                              {"array line", "10.0.0.2", "@6"},
                              {"any order", "::1", "@7"}};
  EXPECT_EQ(parse_syslog_spool(text), expected);
}

TEST(SyslogSpool, MissingFileGivesNothing) {
  test::TempDir dir;
  EXPECT_TRUE(reload_syslog_spool(dir / "missing").empty());
}

TEST(SyslogSpool, LinesThatAreNotUtf8AreSkippedAndTheOthersKept) {
  test::TempDir dir;
  test::write_text_file(dir / "spool",
                        "[\"first\",\"10.0.0.1\",\"@1\"]\n"
                        "[\"caf\xE9\",\"10.0.0.1\",\"@2\"]\n"
                        "\xFF\xFE[\"junk before\",\"10.0.0.1\",\"@3\"]\n"
                        "[\"caf\xC3\xA9\",\"10.0.0.1\",\"@4\"]\n"
                        "{\"line\":\"last\",\"source_ip\":\"10.0.0.1\",\"received_at\":\"@5\",\"x\":\"\xC3\"}\n"
                        "[\"end\",\"10.0.0.1\",\"@6\"]\n");
  SyslogPendingQueue expected{{"first", "10.0.0.1", "@1"},
                              {"caf\xC3\xA9", "10.0.0.1", "@4"},
                              {"end", "10.0.0.1", "@6"}};
  EXPECT_EQ(reload_syslog_spool(dir / "spool"), expected);
  EXPECT_FALSE(parse_syslog_spool_item("[\"caf\xE9\",\"10.0.0.1\",\"@2\"]"));
}

TEST(SyslogSpool, LinkedDirectoryOnThePathIsFollowed) {
  // Laid out like /var/run leading into /run.
  test::TempDir dir;
  fs::create_directories(dir / "run" / "tarvexo");
  fs::create_directory_symlink(dir / "run", dir / "var-run");
  const fs::path spool = dir / "var-run" / "tarvexo" / "spool";
  const SyslogPendingQueue pending{spooled("one"), spooled("two")};
  ASSERT_TRUE(write_syslog_spool(spool, pending));
  EXPECT_EQ(test::read_text_file(dir / "run" / "tarvexo" / "spool"), syslog_spool_text(pending));
  EXPECT_EQ(reload_syslog_spool(spool), pending);
  EXPECT_FALSE(fs::is_symlink(dir / "var-run" / "tarvexo" / "spool"));
  EXPECT_FALSE(fs::exists(dir / "run" / "tarvexo" / ("syslog-spool.tmp." + std::to_string(::getpid()))));
  // A directory still to be made beyond the link is created too.
  ASSERT_TRUE(write_syslog_spool(dir / "var-run" / "new" / "spool", pending));
  EXPECT_EQ(reload_syslog_spool(dir / "run" / "new" / "spool"), pending);
}

TEST(SyslogSpool, LinkAsSpoolOrTemporaryFileIsRefused) {
  test::TempDir dir;
  test::write_text_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "spool");
  EXPECT_FALSE(write_syslog_spool(dir / "spool", {spooled("x")}));
  EXPECT_EQ(test::read_text_file(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "spool"));

  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "victim", dir / "d" / ("syslog-spool.tmp." + std::to_string(::getpid())));
  EXPECT_FALSE(write_syslog_spool(dir / "d" / "spool", {spooled("x")}));
  EXPECT_EQ(test::read_text_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "d" / "spool"));
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
