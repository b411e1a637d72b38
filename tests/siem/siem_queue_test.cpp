#include "siem/siem_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

detection::SecurityEvent event(std::string summary) {
  detection::SecurityEvent e;
  e.rule_code = "auth_failed";
  e.summary = std::move(summary);
  return e;
}

std::vector<detection::SecurityEvent> events(std::string_view prefix, int count) {
  std::vector<detection::SecurityEvent> out;
  for (int i = 1; i <= count; ++i) out.push_back(event(std::string(prefix) + std::to_string(i)));
  return out;
}

std::vector<std::string> summaries(const std::vector<detection::SecurityEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.summary);
  return out;
}

class SiemQueue : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp / "conf" / "siem-queue.jsonl";
};

TEST_F(SiemQueue, AppendWritesLinesInOrderAndLoadReadsThemBack) {
  append_siem_queue(path, events("a", 2));
  append_siem_queue(path, events("b", 1));
  EXPECT_EQ(read_text_file(path),
            "{\"rule_code\":\"auth_failed\",\"summary\":\"a1\"}\n"
            "{\"rule_code\":\"auth_failed\",\"summary\":\"a2\"}\n"
            "{\"rule_code\":\"auth_failed\",\"summary\":\"b1\"}\n");
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_TRUE(test::names_containing(path.parent_path(), ".tmp.").empty());
}

TEST_F(SiemQueue, EmptyAppendTouchesNothing) {
  append_siem_queue(path, {});
  EXPECT_FALSE(fs::exists(path));
  write_text_file(path, "not a line\n");
  append_siem_queue(path, {});
  EXPECT_EQ(read_text_file(path), "not a line\n");
}

TEST_F(SiemQueue, KeepsTheNewestTenThousand) {
  append_siem_queue(path, events("old", 9990));
  append_siem_queue(path, events("new", 20));
  const auto queue = load_siem_queue(path);
  ASSERT_EQ(queue.size(), kMaxQueuedEvents);
  EXPECT_EQ(queue.front().summary, "old11");
  EXPECT_EQ(queue.back().summary, "new20");
}

TEST_F(SiemQueue, AckRemovesFromTheFrontAndTheFileWhenEmpty) {
  append_siem_queue(path, events("e", 5));
  ack_siem_queue(path, 0);
  EXPECT_EQ(load_siem_queue(path).size(), 5u);
  ack_siem_queue(path, 2);
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"e3", "e4", "e5"}));
  ack_siem_queue(path, 10);
  EXPECT_FALSE(fs::exists(path));
  ack_siem_queue(path, 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SiemQueue, UnreadableLinesAreSkippedAndGoAtTheNextRewrite) {
  write_text_file(path,
                  "{\"rule_code\":\"a\",\"summary\":\"1\"}\r\n"
                  "{\"rule_code\":\"a\",\"summary\":\"2\",\"pid\":-1}\n"
                  "\n"
                  "{\"rule_code\":\"a\"}\n"
                  "{\"rule_code\":\"a\",\"summary\":\"3\"}");
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"1", "3"}));
  append_siem_queue(path, events("n", 1));
  EXPECT_EQ(read_text_file(path),
            "{\"rule_code\":\"a\",\"summary\":\"1\"}\n"
            "{\"rule_code\":\"a\",\"summary\":\"3\"}\n"
            "{\"rule_code\":\"auth_failed\",\"summary\":\"n1\"}\n");
}

TEST_F(SiemQueue, ALineThatIsNotUtf8IsDroppedAlone) {
  write_text_file(path,
                  "{\"rule_code\":\"a\",\"summary\":\"1\"}\n\xff\n"
                  "{\"rule_code\":\"a\",\"summary\":\"2\xff\"}\n"
                  "{\"rule_code\":\"a\",\"summary\":\"3\"}\n");
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"1", "3"}));
  append_siem_queue(path, events("n", 1));
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"1", "3", "n1"}))
      << "the events around the damaged lines survive the next append";
}

TEST_F(SiemQueue, WriteReplacesThroughItsOwnTemporaryName) {
  append_siem_queue(path, events("a", 3));
  write_siem_queue(path, events("b", 1));
  EXPECT_EQ(summaries(load_siem_queue(path)), (std::vector<std::string>{"b1"}));
  write_siem_queue(path, {});
  EXPECT_FALSE(fs::exists(path));

  // A link planted at the temporary name is never written through.
  fs::create_directories(path.parent_path());
  const fs::path temp = path.parent_path() / ("siem-queue.tmp." + std::to_string(::getpid()));
  write_text_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", temp);
  append_siem_queue(path, events("c", 1));
  EXPECT_EQ(read_text_file(tmp / "victim"), "keep");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarvexo::siem
