#include "host/command_runner.hpp"

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/text.hpp"
#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeoutMessage = "Zaman aşımı.";

CommandOutput run_sh(const std::string& script, std::uint64_t limit_secs = 10) {
  return run_command_with_timeout(Command{"sh", {"-c", script}}, limit_secs, kTimeoutMessage);
}

struct TimedOutput {
  CommandOutput output;
  Clock::duration took;
};

TimedOutput timed_run_sh(const std::string& script, std::uint64_t limit_secs) {
  auto start = Clock::now();
  CommandOutput output = run_sh(script, limit_secs);
  return {std::move(output), Clock::now() - start};
}

// Whether the process is gone or only a zombie waiting for a parent that never reaps.
bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
  return static_cast<pid_t>(std::stol(test::read_text_file(file)));
}

// ---------------------------------------------------------------------------
// Cleaning

TEST(ProgressOnlyLine, Table) {
  struct Case {
    std::string_view line;
    bool progress_only;
  };
  const Case cases[] = {
      {"", true},
      {"   \t ", true},
      {"|", true},
      {"/", true},
      {"\\", true},
      {" - ", true},
      {"--", true},
      {"---", false},
      {"----------", false},
      {"///", false},
      {"- -", false},
      {"██████", true},
      {"▓▒░ ▀▄■─", true},
      {"-█", true},
      {"|███   |", true},
      {"[████]", false},
      {"50%", false},
      {"\u00A0|\u2003", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_progress_only_line(c.line), c.progress_only) << '"' << c.line << '"';
  }
}

TEST(CleanCommandOutput, Table) {
  struct Case {
    std::string_view name;
    std::string_view out;
    std::string_view err;
    std::string_view expected;
  };
  const Case cases[] = {
      {"spinner lines dropped", "start\n|\n/\n-\n\\\nend\n", "", "start\nend"},
      {"ten dashes kept", "title\n----------\nrow", "", "title\n----------\nrow"},
      {"blank lines and bars dropped", "a\n\n   \n█████████\nb\n", "", "a\nb"},
      {"leading indentation kept", "list:\n    item  \n", "", "list:\n    item"},
      {"carriage-return redraw collapses", "10%\r50%\r100%\ndone", "", "100%\ndone"},
      {"redraw ending in a bar keeps the last text", "10%\r50%\r████\r\n", "", "50%"},
      {"redraw of only progress is dropped", "a\n|\r/\r-\nb", "", "a\nb"},
      {"redraw segments are trimmed", "  x  \r  y  \n", "", "y"},
      {"CRLF line ends", "one\r\ntwo\r\n", "", "one\ntwo"},
      {"colour sequences removed", "\x1B[1;31mred\x1B[0m plain", "", "red plain"},
      {"other escape removed alone", "\x1B(Bok", "", "(Bok"},
      {"unterminated sequence runs to the end", "abc\x1B[31", "", "abc"},
      {"stderr after stdout", "out", "err\n", "out\nerr"},
      {"stdout ending in a line feed", "out\n", "err", "out\nerr"},
      {"blank stderr adds nothing", "out", "  \n\t", "out"},
      {"stderr alone", "", "only err", "only err"},
      {"whole text trimmed", "\n\n  text  \n\n", "", "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_command_output(c.out, c.err), c.expected) << c.name;
  }
}

TEST(CleanCommandOutput, CutsAt4000ScalarsOnABoundary) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "ş";
  std::string cleaned = clean_command_output(text, "");
  EXPECT_EQ(count_scalars(cleaned), kMaxCommandTextScalars);
  EXPECT_EQ(cleaned.size(), 2 * kMaxCommandTextScalars);
  EXPECT_TRUE(is_valid_utf8(cleaned));
}

// ---------------------------------------------------------------------------
// Real children

TEST(RunCommand, ExitStatusAndEmptyOutputTexts) {
  struct Case {
    std::string script;
    bool exited_normally;
    int exit_code;
    std::string_view text;
  };
  const Case cases[] = {
      {"exit 0", true, 0, "(Tamamlandı)"},
      {"exit 3", true, 3, "Komut hata koduyla sonlandı: Some(3)"},
      {"kill -9 $$", false, 0, "Komut hata koduyla sonlandı: None"},
      {"echo '   '; exit 0", true, 0, "(Tamamlandı)"},
      {"echo failed >&2; exit 2", true, 2, "failed"},
  };
  for (const Case& c : cases) {
    CommandOutput out = run_sh(c.script);
    EXPECT_EQ(out.exited_normally, c.exited_normally) << c.script;
    if (c.exited_normally) {
      EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    }
    EXPECT_EQ(out.text, c.text) << c.script;
  }
}

TEST(RunCommand, StdoutComesBeforeStderr) {
  EXPECT_EQ(run_sh("echo err >&2; sleep 0.1; echo out").text, "out\nerr");
}

TEST(RunCommand, KeepsOnly64KiBOfEachPipeAndNeverBlocks) {
  // Blank lines up to three bytes before the cap, so what survives cleaning is
  // exactly the part of the marker that fits; a large tail follows on both pipes.
  std::string script =
      "head -c 65533 /dev/zero | tr '\\0' '\\n'; printf ABCDEF; "
      "head -c 100000 /dev/zero | tr '\\0' q; "
      "(head -c 65533 /dev/zero | tr '\\0' '\\n'; printf XYZUVW; "
      "head -c 100000 /dev/zero | tr '\\0' q) >&2";
  CommandOutput out = run_sh(script);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.text, "ABC\nXYZ");
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  CommandOutput out = run_command_with_timeout(Command{"cat", {}}, 5, kTimeoutMessage);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.text, "(Tamamlandı)");
}

TEST(RunCommand, EnvironmentAndWorkingDirectoryFromTheCommand) {
  test::TempDir dir;
  Command command{"sh", {"-c", "pwd; echo \"$TARVEXO_TEST_VALUE\""}, {{"TARVEXO_TEST_VALUE", "v1"}},
                  dir.path()};
  CommandOutput out = run_command_with_timeout(command, 5, kTimeoutMessage);
  EXPECT_EQ(out.text, fs::canonical(dir.path()).string() + "\nv1");
}

TEST(RunCommand, ArgumentsAreNeverReadByAShell) {
  CommandOutput out = run_command_with_timeout(Command{"echo", {"$(id)", "; rm -rf /", "a b"}}, 5,
                                               kTimeoutMessage);
  EXPECT_EQ(out.text, "$(id) ; rm -rf / a b");
}

TEST(RunCommand, MissingProgramCannotBeStarted) {
  for (std::string program : {"tarvexo-no-such-program", "/nonexistent/dir/prog", ""}) {
    CommandOutput out = run_command_with_timeout(Command{program, {}}, 5, kTimeoutMessage);
    EXPECT_FALSE(out.exited_normally) << program;
    EXPECT_EQ(out.text, "Komut çalıştırılamadı: No such file or directory") << program;
  }
}

TEST(RunCommand, NonExecutableFileCannotBeStarted) {
  test::TempDir dir;
  test::write_text_file(dir / "plain", "#!/bin/sh\necho hi\n");
  CommandOutput out = run_command_with_timeout(Command{(dir / "plain").string(), {}}, 5, kTimeoutMessage);
  EXPECT_FALSE(out.exited_normally);
  EXPECT_EQ(out.text, "Komut çalıştırılamadı: Permission denied");
}

TEST(RunCommand, FakeProgramFirstOnPath) {
  test::FakeCommandDir fakes;
  fakes.add("docker", "echo \"fake docker $*\"");
  CommandOutput out = run_command_with_timeout(Command{"docker", {"ps", "-q"}}, 5, kTimeoutMessage);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.text, "fake docker ps -q");
}

TEST(RunCommand, ZeroLimitKillsARunningChild) {
  auto [out, took] = timed_run_sh("sleep 30", 0);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(out.exited_normally);
  EXPECT_EQ(out.text, kTimeoutMessage);
}

TEST(RunCommand, TimeOutHoldsWhenAGrandchildKeepsThePipesOpen) {
  test::TempDir dir;
  fs::path pid_file = dir / "grandchild.pid";
  auto [out, took] = timed_run_sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 60", 1);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(out.exited_normally);
  EXPECT_EQ(out.text, kTimeoutMessage);
  // The grandchild was in the child's process group and went with it.
  pid_t grandchild = read_pid(pid_file);
  EXPECT_TRUE(test::eventually([&] { return process_dead(grandchild); }, 3s, 20ms));
}

TEST(RunCommand, ExitedChildWhoseDescendantKeepsThePipesOpenReturnsSoon) {
  test::TempDir dir;
  fs::path pid_file = dir / "group.pid";
  auto [out, took] = timed_run_sh("echo $$ > '" + pid_file.string() + "'; echo started; sleep 60 &", 30);
  ::kill(-read_pid(pid_file), SIGKILL);  // the background sleep was left running on purpose
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.text, "started");
}

// ---------------------------------------------------------------------------
// Output kept as printed

CapturedOutput capture_sh(const std::string& script, std::uint64_t limit_secs = 10,
                          std::size_t max_stdout_bytes = 1 << 20) {
  return run_command_capturing_output(Command{"sh", {"-c", script}}, limit_secs, max_stdout_bytes);
}

TEST(CaptureCommand, KeepsStandardOutputByteForByteAndDropsStandardError) {
  // Spacing, escape sequences, lines a cleaner would drop and more than the 64 KiB an
  // operator text keeps; standard error never mixes in.
  std::string script =
      "printf '  {\\n|\\r\\n\\033[1mx\\n'; head -c 200000 /dev/zero | tr '\\0' a; "
      "echo noise >&2; printf '}  '";
  CapturedOutput out = capture_sh(script);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.stdout_truncated);
  EXPECT_EQ(out.stdout_bytes, "  {\n|\r\n\x1B[1mx\n" + std::string(200000, 'a') + "}  ");
}

TEST(CaptureCommand, OutputPastTheLimitIsDrainedAndFlagged) {
  // The child writes far more than the pipe holds; it must still be able to finish.
  CapturedOutput out = capture_sh("head -c 1000000 /dev/zero | tr '\\0' b; "
                                  "head -c 1000000 /dev/zero >&2; exit 4",
                                  10, 10);
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.exit_code, 4);
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_EQ(out.stdout_bytes, "bbbbbbbbbb");
}

TEST(CaptureCommand, TimeOutAndStartFailure) {
  auto start = Clock::now();
  CapturedOutput hung = capture_sh("echo partial; sleep 60", 1);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.exited_normally);

  CapturedOutput missing =
      run_command_capturing_output(Command{"tarvexo-no-such-program", {}}, 5, 100);
  EXPECT_FALSE(missing.exited_normally);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_TRUE(missing.stdout_bytes.empty());

  CapturedOutput killed = capture_sh("kill -9 $$");
  EXPECT_FALSE(killed.exited_normally);
  EXPECT_FALSE(killed.timed_out);
}

TEST(CollectCommand, KeepsTheStartErrorAndBothStreamsApart) {
  CollectedRun run = run_command_collecting(Command{"sh", {"-c", "printf ' out\\n'; printf ' err\\n' >&2; exit 3"}}, 10);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.exited_normally);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_FALSE(run.succeeded());
  EXPECT_EQ(run.stdout_bytes, " out\n");
  EXPECT_EQ(run.stderr_bytes, " err\n");

  CollectedRun missing = run_command_collecting(Command{"tarvexo-no-such-program", {}}, 5);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.succeeded());
  EXPECT_FALSE(missing.start_error.empty());

  auto start = Clock::now();
  CollectedRun hung = run_command_collecting(Command{"sh", {"-c", "sleep 60"}}, 1);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.succeeded());

  EXPECT_TRUE(run_command_collecting(Command{"true", {}}, 5).succeeded());
}

// The input is the child's whole standard input, ending where it ends; the largest
// input that fits goes through, one byte more is refused without starting anything.
TEST(CollectCommand, InputIsTheWholeStandardInput) {
  const CollectedRun echoed =
      run_command_collecting_input(Command{"sh", {"-c", "cat; echo end"}}, 10, "user:secret\n");
  EXPECT_TRUE(echoed.succeeded());
  EXPECT_EQ(echoed.stdout_bytes, "user:secret\nend\n");

  const std::string largest(kMaxCommandInputBytes, 'x');
  EXPECT_EQ(run_command_collecting_input(Command{"wc", {"-c"}}, 10, largest).stdout_bytes,
            std::to_string(kMaxCommandInputBytes) + "\n");
  const CollectedRun refused = run_command_collecting_input(Command{"true", {}}, 10, largest + "x");
  EXPECT_FALSE(refused.started);
  EXPECT_FALSE(refused.start_error.empty());

  const CollectedRun missing = run_command_collecting_input(Command{"tarvexo-no-such-program", {}}, 5, "x");
  EXPECT_FALSE(missing.started);
}

TEST(RunCommand, TheRunnersOwnSentencesForSilentCommandsAreKnown) {
  EXPECT_TRUE(is_empty_output_sentence(run_sh("true")));
  EXPECT_TRUE(is_empty_output_sentence(run_sh("exit 100")));
  EXPECT_FALSE(is_empty_output_sentence(run_sh("echo '(Tamamlandı)'; exit 1")));
  EXPECT_FALSE(is_empty_output_sentence(run_sh("echo hi")));
  EXPECT_FALSE(is_empty_output_sentence(run_sh("sleep 5", 0)));
}

TEST(ScopedCommandRunner, ReplacesTheRunnerWhileItLives) {
  {
    test::FakeCommandRunner fake([](const Command& command) {
      return CommandOutput{true, 0, "faked " + command.program};
    });
    CommandOutput out = run_command_with_timeout(Command{"pfctl", {"-sr"}}, 15, "t/o");
    EXPECT_EQ(out.text, "faked pfctl");
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command.args, std::vector<std::string>{"-sr"});
    EXPECT_EQ(calls[0].limit_secs, 15u);
    EXPECT_EQ(calls[0].timeout_message, "t/o");
  }
  EXPECT_EQ(run_sh("echo real").text, "real");
}

}  // namespace
}  // namespace tarvexo
