#include "siem/collector_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

// Whether the process whose id the fake wrote into `pid_file` is gone (a zombie
// waiting for its new parent to reap it counts as gone), given a moment to die.
bool process_gone(const fs::path& pid_file) {
  const pid_t pid = static_cast<pid_t>(std::stol(test::read_text_file(pid_file)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(CollectorCommand, StandardOutputOnlyWhateverTheExitStatus) {
  test::FakeCommandDir fakes;
  fakes.add("quiet", "exit 0");
  fakes.add("failing", "printf 'partial\\r\\n  out  '; echo oops >&2; exit 3");
  fakes.add("invalid", "printf 'a\\377b\\300'");
  struct Case {
    std::string program;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"quiet", ""},                        // present, not absent
      {"failing", "partial\r\n  out  "},    // as printed, no stderr, exit status unread
      {"invalid", "a\uFFFDb\uFFFD"},        // lossy UTF-8
      {"no-such-program-27", std::nullopt},  // start failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run_collector_command(c.program, {}, 5), c.expected);
  }
}

TEST(CollectorCommand, ArgumentsArePassedApartWithoutAShell) {
  test::FakeCommandDir fakes;
  fakes.add("echoargs", "printf '[%s]' \"$@\"");
  EXPECT_EQ(run_collector_command("echoargs", {"a b", "$(id)", "\"q\""}, 5), "[a b][$(id)][\"q\"]");
}

TEST(CollectorCommand, OutputIsCutAtOneMebibyteAndTheWriterStopped) {
  test::FakeCommandDir fakes;
  // 3 MiB of a repeating pattern; `yes` would never end, so the writer must be
  // stopped by the closed pipe for the call to come back before the time-out.
  fakes.add("big", "head -c 3145728 /dev/zero | tr '\\0' 'x'");
  fakes.add("endless", "yes abcdefg");
  auto big = run_collector_command("big", {}, 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxCollectorOutputBytes);
  EXPECT_EQ(*big, std::string(kMaxCollectorOutputBytes, 'x'));

  const auto start = std::chrono::steady_clock::now();
  auto endless = run_collector_command("endless", {}, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->size(), kMaxCollectorOutputBytes);
  EXPECT_TRUE(endless->starts_with("abcdefg\nabcdefg\n"));
}

TEST(CollectorCommand, TimeOutIsAbsentAndLeavesNoProcess) {
  test::TempDir dir;
  test::FakeCommandDir fakes;
  const fs::path pid_file = dir / "sleeper.pid";
  fakes.add("slow", "echo early; sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_collector_command("slow", {}, 1), std::nullopt) << "output before the time-out is discarded";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(process_gone(pid_file)) << "the child's whole group is killed";
}

TEST(CollectorCommand, AGrandchildHoldingThePipeNeitherHoldsTheCallNorOutlivesIt) {
  test::TempDir dir;
  test::FakeCommandDir fakes;
  const fs::path pid_file = dir / "grandchild.pid";
  fakes.add("forks", "echo done; sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_collector_command("forks", {}, 10), "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(process_gone(pid_file));
}

}  // namespace
}  // namespace tarvexo::siem
