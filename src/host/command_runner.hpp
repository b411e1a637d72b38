#pragma once
// Running one system command with a time limit, and turning what it printed into a
// short clean text for an operator. Blocking: callers on the runtime run it through
// `run_blocking`.
//
// The child gets an argument vector (never a shell unless the command is a shell),
// standard input from the null device, and leads a process group of its own; at the
// time limit the whole group is killed, so a descendant that keeps the output pipes
// open cannot hold the call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_spawn.hpp"

namespace tarvexo {

// Bytes kept of each of the child's standard output and standard error; the rest
// is read and discarded.
inline constexpr std::size_t kMaxCapturedBytesPerPipe = 65536;
// Unicode scalar values kept of the cleaned text.
inline constexpr std::size_t kMaxCommandTextScalars = 4000;
// How often the runner looks whether the child has ended.
inline constexpr int kCommandPollMillis = 100;
// After the child has ended, how long its output pipes are still read when a
// descendant keeps them open.
inline constexpr int kOutputDrainMillis = 1000;

inline constexpr std::string_view kCommandDoneText = "(Tamamlandı)";

struct Command {
  // A path, or a name looked up on PATH (tests put fake commands first on PATH).
  std::string program{};
  std::vector<std::string> args{};
  // Set on top of the agent's own environment.
  std::vector<platform::EnvironmentOverride> environment{};
  std::optional<std::filesystem::path> working_dir{};
  // Runs the command under this identity instead of the agent's (root only).
  std::optional<platform::ProcessCredentials> credentials{};
  // argv[0] when it is not `program` (see platform::SpawnRequest::argv0).
  std::optional<std::string> argv0{};
};

struct CommandOutput {
  // True when the child ended by exiting, not by a signal; false for every failure
  // of the runner itself and for the time-out.
  bool exited_normally = false;
  // The exit status (0 to 255) when the child exited normally.
  int exit_code = 0;
  // The cleaned output, or a message.
  std::string text{};
};

// Runs the command and waits at most `limit_secs` whole seconds for it. At the limit
// the child's process group is killed and the text is `timeout_message` unchanged.
// Goes to the runner installed by ScopedCommandRunner when there is one.
CommandOutput run_command_with_timeout(const Command& command, std::uint64_t limit_secs,
                                       std::string_view timeout_message);

// What a command printed, as it printed it: for callers that parse the output of a
// system tool (JSON, ids) rather than show it to an operator.
struct CapturedOutput {
  // As in CommandOutput: false for a start failure, a signal and the time-out.
  bool exited_normally = false;
  int exit_code = 0;
  // False when the command could not be started.
  bool started = false;
  bool timed_out = false;
  // Standard output byte for byte, at most the caller's limit.
  std::string stdout_bytes{};
  // More was written than the limit; the rest was read and discarded.
  bool stdout_truncated = false;
};

// Runs the command like `run_command_with_timeout`, but keeps standard output
// unchanged up to `max_stdout_bytes`; standard error is read and discarded, so a
// chatty child cannot block on a full pipe. Always the real runner: tests put fake
// programs first on PATH.
CapturedOutput run_command_capturing_output(const Command& command, std::uint64_t limit_secs,
                                            std::size_t max_stdout_bytes);

// How a command awaited for its exit status ended, with both of its streams kept
// apart: for callers that answer a failed start, a failed exit and the command's
// error output each with their own sentence.
struct CollectedRun {
  bool started = false;
  // The operating system's error text when the command could not be started.
  std::string start_error{};
  bool timed_out = false;
  // As in CommandOutput: false for a start failure, a signal and the time-out.
  bool exited_normally = false;
  int exit_code = 0;
  // Each at most kMaxCapturedBytesPerPipe bytes, as the command wrote them.
  std::string stdout_bytes{};
  std::string stderr_bytes{};

  // Started, exited by itself and with status 0.
  bool succeeded() const { return exited_normally && exit_code == 0; }
};

// Runs the command like `run_command_with_timeout` and keeps what it wrote unchanged.
// Always the real runner: tests put fake programs first on PATH.
CollectedRun run_command_collecting(const Command& command, std::uint64_t limit_secs);

// The most a command can be given on its standard input: the input is put into the
// pipe whole before the command starts, so it must fit the pipe's smallest buffer.
inline constexpr std::size_t kMaxCommandInputBytes = 4096;

// Runs the command like `run_command_collecting` with `input` as its whole standard
// input: for a secret that must not appear in the arguments or the environment,
// where every local user can read them. Input over kMaxCommandInputBytes is refused
// as a start failure. Always the real runner.
CollectedRun run_command_collecting_input(const Command& command, std::uint64_t limit_secs,
                                          std::string_view input);

struct CaptureOptions {
  std::size_t max_stdout_bytes = kMaxCapturedBytesPerPipe;
  // Close standard output at the limit instead of reading on and discarding: a child
  // still writing then gets a broken pipe, and what is left of its process group
  // once it has exited is killed.
  bool stop_reading_at_limit = false;
  int poll_millis = kCommandPollMillis;
};
CapturedOutput run_command_capturing_output(const Command& command, std::uint64_t limit_secs,
                                            const CaptureOptions& options);

// The real runner, whatever is installed.
CommandOutput run_system_command(const Command& command, std::uint64_t limit_secs,
                                 std::string_view timeout_message);

// The shape of a runner, for tests of other areas that fake `docker`, `pfctl` ...
using CommandRunner = std::function<CommandOutput(const Command& command, std::uint64_t limit_secs,
                                                  std::string_view timeout_message)>;

// Replaces the runner of `run_command_with_timeout` for the whole process while it
// lives, and puts the previous one back at its end.
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner runner);
  ~ScopedCommandRunner();
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner previous_;
};

// Whether the text is the runner's own sentence for a command that printed nothing
// (for callers that parse the output and must not read that sentence as data).
bool is_empty_output_sentence(const CommandOutput& output);

// A line that only shows progress: after trimming, empty, or made only of white
// space, bar characters and spinner characters while shorter than 3 bytes or
// holding a bar character.
bool is_progress_only_line(std::string_view line);

// The text of a finished command: standard error appended to standard output when
// it holds more than blanks, terminal escape sequences removed, carriage-return
// redraws reduced to their last meaningful segment, progress-only lines dropped,
// trimmed, and cut to kMaxCommandTextScalars scalar values.
std::string clean_command_output(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace tarvexo
