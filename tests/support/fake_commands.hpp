#pragma once
// Fake system commands for tests: real little programs first on PATH, or a runner
// that answers from the test without starting anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::test {

// A directory of fake programs, first on PATH while it lives.
class FakeCommandDir {
 public:
  FakeCommandDir();
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes an executable "#!/bin/sh" script named `name` whose body is `script`.
  std::filesystem::path add(std::string_view name, std::string_view script);

  // A fake that records each call's arguments, prints `output` on standard output and
  // `error_output` on standard error, and exits with `exit_code`.
  std::filesystem::path add_recorder(std::string_view name, int exit_code = 0, std::string_view output = {},
                                     std::string_view error_output = {});
  // The calls a recorder saw, one text per call: each argument in brackets,
  // "[-c][echo hi]".
  std::vector<std::string> recorded_calls(std::string_view name) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct RecordedCommand {
  Command command;
  std::uint64_t limit_secs = 0;
  std::string timeout_message;
};

// Installed as the process-wide command runner while it lives: every call is
// recorded and answered by `respond`.
class FakeCommandRunner {
 public:
  using Responder = std::function<CommandOutput(const Command& command)>;
  explicit FakeCommandRunner(Responder respond);

  std::vector<RecordedCommand> calls() const;

 private:
  Responder respond_;
  mutable std::mutex mutex_;
  std::vector<RecordedCommand> calls_;
  ScopedCommandRunner installed_;
};

// Writes an executable fake program at `program` (for example the system installer
// under a TempSystemRoot) that records its arguments as one line in `record`. The line
// is written aside and renamed into place, so a test that sees the file sees it whole.
void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& record);

// As `write_recording_program`, a program that appends its arguments as one line to
// `record` and then keeps running until `release` exists (two minutes at most), so a
// test decides when it ends; its last step appends a line to `record` followed by
// ".ended". Its waits run on the real clock even under a preloaded fast one.
void write_waiting_program(const std::filesystem::path& program, const std::filesystem::path& record,
                           const std::filesystem::path& release);

}  // namespace tarvexo::test
