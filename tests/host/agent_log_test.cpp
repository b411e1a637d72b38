#include "host/agent_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/unix_time.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits "{secs} {rest}" and checks the seconds lie within the test's run.
std::string without_time(const std::string& line, std::int64_t from, std::int64_t to) {
  auto blank = line.find(' ');
  EXPECT_NE(blank, std::string::npos) << line;
  std::int64_t seconds = std::stoll(line.substr(0, blank));
  EXPECT_GE(seconds, from);
  EXPECT_LE(seconds, to);
  return line.substr(blank + 1);
}

class AgentLogTest : public ::testing::Test {
 protected:
  AgentLogTest() { env_.set("TARVEXO_CONFIG_DIR", dir_.string()); }
  ~AgentLogTest() override { remove_log_sink(); }

  TempDir tmp_;
  fs::path dir_ = tmp_ / "user";
  fs::path log_ = dir_ / "tarvexo.log";
  test::CleanDirectoryEnv env_;
};

TEST_F(AgentLogTest, AppendWritesTimestampTagAndMessageWithMode0600) {
  auto from = unix_time_now_secs();
  append_agent_log("identity", "initialized new machine host key");
  append_agent_log("enroll", "second");
  auto to = unix_time_now_secs();
  auto lines = lines_of(read_text_file(log_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_time(lines[0], from, to), "[identity] initialized new machine host key");
  EXPECT_EQ(without_time(lines[1], from, to), "[enroll] second");
  EXPECT_TRUE(read_text_file(log_).ends_with("second\n"));
  EXPECT_EQ(test::file_mode(log_), 0600u);
  EXPECT_EQ(test::file_mode(dir_), 0700u);
}

TEST_F(AgentLogTest, AnExistingFileKeepsItsMode) {
  write_text_file(log_, "");
  ::chmod(log_.c_str(), 0640);
  append_agent_log("host", "x");
  EXPECT_EQ(test::file_mode(log_), 0640u);
}

TEST_F(AgentLogTest, StartsAfreshOnlyPastTheSizeLimit) {
  struct Case {
    std::uint64_t size;
    bool kept;
  };
  for (const Case c : {Case{kMaxAgentLogBytes - 1, true}, Case{kMaxAgentLogBytes, true},
                       Case{kMaxAgentLogBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    ::chmod(dir_.c_str(), 0700);
    write_text_file(log_, std::string(c.size, 'x'));
    ::chmod(log_.c_str(), 0644);
    append_agent_log("peercache", "entry");
    std::string text = read_text_file(log_);
    if (c.kept) {
      EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_TRUE(text.ends_with(" [peercache] entry\n"));
      EXPECT_EQ(test::file_mode(log_), 0644u);
    } else {
      EXPECT_EQ(lines_of(text).size(), 1u);
      EXPECT_TRUE(text.ends_with(" [peercache] entry\n"));
      EXPECT_EQ(test::file_mode(log_), 0600u);  // a new file
    }
  }
}

TEST_F(AgentLogTest, NothingIsWrittenThroughALink) {
  struct Case {
    const char* name;
    fs::path config_dir;
    fs::path expect_untouched;
  };
  fs::create_directories(tmp_ / "real");
  write_text_file(tmp_ / "victim.log", "keep");
  fs::create_directories(tmp_ / "linked-file");
  fs::create_symlink(tmp_ / "victim.log", tmp_ / "linked-file/tarvexo.log");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "linked-dir");
  fs::create_directories(tmp_ / "real/sub");
  const Case cases[] = {
      {"log file is a link", tmp_ / "linked-file", tmp_ / "victim.log"},
      {"per-user directory is a link", tmp_ / "linked-dir", tmp_ / "real/tarvexo.log"},
      {"an ancestor is a link", tmp_ / "linked-dir/sub", tmp_ / "real/sub/tarvexo.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("TARVEXO_CONFIG_DIR", c.config_dir.string());
    append_agent_log("identity", "x");
  }
  EXPECT_EQ(read_text_file(tmp_ / "victim.log"), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "real/tarvexo.log"));
  EXPECT_FALSE(fs::exists(tmp_ / "real/sub/tarvexo.log"));
}

TEST_F(AgentLogTest, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string message = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
      for (int i = 0; i < kLines; ++i) append_agent_log("tarvexo-agent", message);
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = lines_of(read_text_file(log_));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    auto tag = line.find(" [tarvexo-agent] thread ");
    ASSERT_NE(tag, std::string::npos) << line;
    int t = line[tag + 24] - '0';
    EXPECT_TRUE(line.ends_with(std::string(200, 'a' + t))) << line;
  }
}

TEST_F(AgentLogTest, LoggerWritesInfoAndMoreSevereToStderrAndTheFile) {
  install_agent_logger();
  auto from = unix_time_now_secs();
  ::testing::internal::CaptureStderr();
  log_warn("tarvexo_core::tls", "sertifika okunamadı");
  log_info("tarvexo_core::siem", "pass done");
  log_error("tarvexo_core::honeypot", "bind failed");
  log_debug("tarvexo_core::siem", "noise");
  log_record(LogLevel::trace, "tarvexo_core::siem", "more noise");
  std::string err = ::testing::internal::GetCapturedStderr();
  auto to = unix_time_now_secs();

  EXPECT_EQ(err,
            "[WARN] tarvexo_core::tls: sertifika okunamadı\n"
            "[INFO] tarvexo_core::siem: pass done\n"
            "[ERROR] tarvexo_core::honeypot: bind failed\n");
  auto lines = lines_of(read_text_file(log_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_time(lines[0], from, to),
            "[tarvexo-agent] [WARN] tarvexo_core::tls: sertifika okunamadı");
  EXPECT_EQ(without_time(lines[2], from, to),
            "[tarvexo-agent] [ERROR] tarvexo_core::honeypot: bind failed");
}

TEST_F(AgentLogTest, LoggerIgnoresDebugAndTraceEvenWhenCalledDirectly) {
  AgentLogger logger;
  EXPECT_TRUE(logger.enabled(LogLevel::info, "t"));
  EXPECT_FALSE(logger.enabled(LogLevel::debug, "t"));
  ::testing::internal::CaptureStderr();
  logger.log(LogLevel::debug, "t", "m");
  logger.log(LogLevel::trace, "t", "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(AgentLogTest, StderrStillGetsTheRecordWhenTheFileCannotBeWritten) {
  fs::create_directories(log_);  // a directory where the log file belongs
  ::testing::internal::CaptureStderr();
  AgentLogger{}.log(LogLevel::error, "tarvexo_core::siem", "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ERROR] tarvexo_core::siem: m\n");
}

// Standard error going to a pipe nobody reads must not end the process.
TEST_F(AgentLogTest, ABrokenStderrDoesNotEndTheProcess) {
  int saved = ::dup(STDERR_FILENO);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  ::close(pipe_ends[1]);
  AgentLogger{}.log(LogLevel::warn, "tarvexo_core::tls", "nobody listens");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(read_text_file(log_).ends_with("[WARN] tarvexo_core::tls: nobody listens\n"));
}

}  // namespace
}  // namespace tarvexo
