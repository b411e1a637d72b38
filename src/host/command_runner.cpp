#include "host/command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "host/files.hpp"
#include "foundation/text.hpp"
#include "platform/descriptors.hpp"

namespace tarvexo {
namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStartFailedPrefix = "Komut çalıştırılamadı: ";
constexpr std::string_view kFailedExitPrefix = "Komut hata koduyla sonlandı: ";
constexpr std::size_t kReadChunkBytes = 4096;
// Reads of one pipe per wake-up, so that a child that writes without pause cannot
// keep the runner from looking at the clock.
constexpr int kReadsPerWakeUp = 16;

constexpr std::string_view kBarCharacters[] = {"\u2500", "\u2580", "\u2584", "\u2588",
                                               "\u2591", "\u2592", "\u2593", "\u25A0"};
constexpr std::string_view kSpinnerCharacters = "-/\\|";

// ---------------------------------------------------------------------------
// Output cleaning

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The scalar value at the start of `text`, as its bytes.
std::string_view first_scalar(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && is_utf8_continuation(text[length])) ++length;
  return text.substr(0, length);
}

bool is_bar_character(std::string_view scalar) {
  for (std::string_view bar : kBarCharacters) {
    if (scalar == bar) return true;
  }
  return false;
}

bool is_spinner_character(std::string_view scalar) {
  return scalar.size() == 1 && kSpinnerCharacters.find(scalar[0]) != std::string_view::npos;
}

std::string remove_escape_sequences(std::string_view text) {
  constexpr char kEscape = '\x1B';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape) {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && !(text[end] >= '\x40' && text[end] <= '\x7E')) ++end;
      i = end < text.size() ? end + 1 : end;
    } else {
      ++i;
    }
  }
  return out;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// A line that redraws itself: the last of its carriage-return segments that says
// more than progress, trimmed.
std::optional<std::string_view> last_meaningful_segment(std::string_view line) {
  std::string_view rest = line;
  while (true) {
    std::size_t cr = rest.rfind('\r');
    std::string_view segment = trim(cr == std::string_view::npos ? rest : rest.substr(cr + 1));
    if (!is_progress_only_line(segment)) return segment;
    if (cr == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, cr);
  }
}

std::optional<std::string_view> kept_line(std::string_view line) {
  if (line.find('\r') != std::string_view::npos) return last_meaningful_segment(line);
  std::string_view text = trim_end(line);
  if (is_progress_only_line(text)) return std::nullopt;
  return text;
}

std::string joined_output(std::string_view out, std::string_view err) {
  std::string text(out);
  if (!trim(err).empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  return text;
}

// ---------------------------------------------------------------------------
// The child and its pipes

struct CapturedPipe {
  UniqueFd read_end;
  std::string bytes;
  std::size_t max_bytes = kMaxCapturedBytesPerPipe;
  bool overflowed = false;
  // Stop reading at the limit, so that a child still writing gets a broken pipe.
  bool close_when_full = false;

  void keep(std::string_view chunk) {
    std::size_t room = max_bytes - std::min(bytes.size(), max_bytes);
    if (chunk.size() > room) overflowed = true;
    bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    if (close_when_full && bytes.size() >= max_bytes) read_end.close();
  }

  // Reads what is waiting; closes the pipe at its end or on a read error.
  void read_available() {
    char buffer[kReadChunkBytes];
    for (int i = 0; i < kReadsPerWakeUp && read_end.is_open(); ++i) {
      std::size_t want = sizeof buffer;
      if (close_when_full) want = std::min(want, max_bytes - std::min(bytes.size(), max_bytes));
      ssize_t n = ::read(read_end.get(), buffer, want);
      if (n > 0) {
        keep(std::string_view(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      read_end.close();
    }
  }
};

struct Pipes {
  CapturedPipe out;
  CapturedPipe err;
  bool open() const { return out.read_end.is_open() || err.read_end.is_open(); }

  // Waits up to `wait` for output and reads it.
  void read_for(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (rc <= 0) return;
    if (fds[0].revents != 0) out.read_available();
    if (fds[1].revents != 0) err.read_available();
  }

  void close() {
    out.read_end.close();
    err.read_end.close();
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  auto pipe = platform::open_pipe();
  if (!pipe) return fail(errno_text(errno));
  UniqueFd read_end = std::move(pipe->read_end);
  UniqueFd write_end = std::move(pipe->write_end);
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(errno_text(errno));
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

CommandOutput start_failure(std::string_view error) {
  return CommandOutput{false, 0, std::string(kStartFailedPrefix) + std::string(error)};
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// How one run of a child ended; the pipes hold what it wrote.
struct ChildRun {
  enum class End { start_failed, timed_out, finished };
  End end = End::start_failed;
  // The wait status when finished, the error text when it could not be started.
  int status = 0;
  std::string start_error{};
  Pipes pipes{};
};

struct ChildRunOptions {
  std::size_t max_stdout_bytes = kMaxCapturedBytesPerPipe;
  std::size_t max_stderr_bytes = kMaxCapturedBytesPerPipe;
  bool close_stdout_when_full = false;
  int poll_millis = kCommandPollMillis;
  // After the child has exited, whatever is left of its group is killed once the
  // pipes have been drained, so no descendant outlives the call.
  bool kill_group_after_exit = false;
  // The child's whole standard input; the null device when empty.
  std::string_view input{};
};

// A pipe already holding `input` and closed for writing, to be the child's standard
// input. The input fits the pipe's buffer, so the write cannot block.
Result<UniqueFd> input_pipe(std::string_view input) {
  if (input.size() > kMaxCommandInputBytes) return fail(errno_text(E2BIG));
  auto pipe = platform::open_pipe();
  if (!pipe) return fail(errno_text(errno));
  UniqueFd read_end = std::move(pipe->read_end);
  UniqueFd write_end = std::move(pipe->write_end);
  if (auto written = write_all(write_end.get(), input); !written) return fail(written.error().message);
  return read_end;
}

ChildRun run_child(const Command& command, std::uint64_t limit_secs, const ChildRunOptions& options) {
  ChildRun run;
  auto out = make_pipe();
  if (!out) {
    run.start_error = out.error().message;
    return run;
  }
  auto err = make_pipe();
  if (!err) {
    run.start_error = err.error().message;
    return run;
  }

  UniqueFd input;
  if (!options.input.empty()) {
    auto made = input_pipe(options.input);
    if (!made) {
      run.start_error = made.error().message;
      return run;
    }
    input = std::move(*made);
  }

  platform::SpawnRequest request{command.program, command.args, command.environment,
                                 command.working_dir};
  if (input.is_open()) request.stdin_fd = input.get();
  request.stdout_fd = out->second.get();
  request.stderr_fd = err->second.get();
  request.new_process_group = true;
  request.credentials = command.credentials;
  request.argv0 = command.argv0;
  auto child = platform::spawn_process(request);
  out->second.close();
  err->second.close();
  input.close();
  if (!child) {
    run.start_error = child.error().message;
    return run;
  }
  pid_t pid = *child;

  Pipes& pipes = run.pipes;
  pipes.out.read_end = std::move(out->first);
  pipes.out.max_bytes = options.max_stdout_bytes;
  pipes.out.close_when_full = options.close_stdout_when_full;
  pipes.err.read_end = std::move(err->first);
  pipes.err.max_bytes = options.max_stderr_bytes;
  const auto start = Clock::now();
  int status = 0;
  int quiet_sleep_micros = 1000;
  while (true) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) {
      run.start_error = errno_text(errno);
      pipes.close();
      return run;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (static_cast<std::uint64_t>(elapsed.count()) >= limit_secs) {
      // The group holds the child and whatever it started; after the kill nothing
      // more is read, so no descendant that escaped the group can hold the call.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
      pipes.close();
      run.end = ChildRun::End::timed_out;
      return run;
    }
    if (pipes.open()) {
      pipes.read_for(std::chrono::milliseconds(options.poll_millis));
    } else {
      // Both pipes closed: the child is about to end, so look again soon.
      ::usleep(static_cast<useconds_t>(quiet_sleep_micros));
      quiet_sleep_micros = std::min(quiet_sleep_micros * 2, options.poll_millis * 1000);
    }
  }

  // What the child itself wrote is already in the pipes; a descendant that keeps
  // them open gets a short grace and is then no longer read.
  const auto drain_end = Clock::now() + std::chrono::milliseconds(kOutputDrainMillis);
  while (pipes.open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - Clock::now());
    if (left.count() <= 0) break;
    pipes.read_for(left);
  }
  // The group outlives its leader only while a member is left, so its id cannot
  // have been given to another process yet.
  if (options.kill_group_after_exit && pipes.open()) ::kill(-pid, SIGKILL);
  pipes.close();
  run.end = ChildRun::End::finished;
  run.status = status;
  return run;
}

std::string empty_output_sentence(bool exited_normally, int exit_code, int status) {
  if (status == 0) return std::string(kCommandDoneText);
  std::string code = exited_normally ? "Some(" + std::to_string(exit_code) + ")" : "None";
  return std::string(kFailedExitPrefix) + code;
}

CommandOutput finished_output(int status, Pipes& pipes) {
  CommandOutput output;
  output.exited_normally = WIFEXITED(status);
  output.exit_code = output.exited_normally ? WEXITSTATUS(status) : 0;
  output.text = clean_command_output(decode_utf8_lossy(pipes.out.bytes),
                                     decode_utf8_lossy(pipes.err.bytes));
  if (output.text.empty()) {
    output.text = empty_output_sentence(output.exited_normally, output.exit_code, status);
  }
  return output;
}

// ---------------------------------------------------------------------------
// The installed runner

struct RunnerSlot {
  std::mutex mutex;
  CommandRunner runner;
};

RunnerSlot& runner_slot() {
  static RunnerSlot slot;
  return slot;
}

}  // namespace

bool is_empty_output_sentence(const CommandOutput& output) {
  if (output.exited_normally && output.exit_code == 0) return output.text == kCommandDoneText;
  if (!output.exited_normally) return false;
  return output.text == std::string(kFailedExitPrefix) + "Some(" + std::to_string(output.exit_code) + ")";
}

bool is_progress_only_line(std::string_view line) {
  std::string_view text = trim(line);
  if (text.empty()) return true;
  bool has_bar = false;
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view scalar = first_scalar(rest);
    rest.remove_prefix(scalar.size());
    if (is_bar_character(scalar)) {
      has_bar = true;
    } else if (!is_spinner_character(scalar) && !trim(scalar).empty()) {
      return false;
    }
  }
  return text.size() < 3 || has_bar;
}

std::string clean_command_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  std::string text = crlf_to_lf(remove_escape_sequences(joined_output(stdout_bytes, stderr_bytes)));
  std::string kept;
  std::string_view rest = text;
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (auto k = kept_line(line)) {
      if (!kept.empty()) kept += '\n';
      kept += *k;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::string(truncate_scalars(trim(kept), kMaxCommandTextScalars));
}

CommandOutput run_system_command(const Command& command, std::uint64_t limit_secs,
                                 std::string_view timeout_message) {
  ChildRun run = run_child(command, limit_secs, ChildRunOptions{});
  switch (run.end) {
    case ChildRun::End::start_failed:
      return start_failure(run.start_error);
    case ChildRun::End::timed_out:
      return CommandOutput{false, 0, std::string(timeout_message)};
    case ChildRun::End::finished:
      break;
  }
  return finished_output(run.status, run.pipes);
}

CapturedOutput run_command_capturing_output(const Command& command, std::uint64_t limit_secs,
                                            std::size_t max_stdout_bytes) {
  return run_command_capturing_output(command, limit_secs, CaptureOptions{max_stdout_bytes});
}

CapturedOutput run_command_capturing_output(const Command& command, std::uint64_t limit_secs,
                                            const CaptureOptions& capture) {
  ChildRunOptions options;
  options.max_stdout_bytes = capture.max_stdout_bytes;
  options.max_stderr_bytes = 0;
  options.close_stdout_when_full = capture.stop_reading_at_limit;
  options.poll_millis = capture.poll_millis;
  options.kill_group_after_exit = capture.stop_reading_at_limit;
  ChildRun run = run_child(command, limit_secs, options);
  CapturedOutput output;
  output.started = run.end != ChildRun::End::start_failed;
  output.timed_out = run.end == ChildRun::End::timed_out;
  if (run.end != ChildRun::End::finished) return output;
  output.exited_normally = WIFEXITED(run.status);
  output.exit_code = output.exited_normally ? WEXITSTATUS(run.status) : 0;
  output.stdout_bytes = std::move(run.pipes.out.bytes);
  output.stdout_truncated = run.pipes.out.overflowed;
  return output;
}

CollectedRun run_command_collecting(const Command& command, std::uint64_t limit_secs) {
  return run_command_collecting_input(command, limit_secs, {});
}

CollectedRun run_command_collecting_input(const Command& command, std::uint64_t limit_secs,
                                          std::string_view input) {
  ChildRun run = run_child(command, limit_secs, ChildRunOptions{.input = input});
  CollectedRun collected;
  collected.started = run.end != ChildRun::End::start_failed;
  collected.timed_out = run.end == ChildRun::End::timed_out;
  if (run.end == ChildRun::End::start_failed) {
    collected.start_error = std::move(run.start_error);
    return collected;
  }
  if (run.end != ChildRun::End::finished) return collected;
  collected.exited_normally = WIFEXITED(run.status);
  collected.exit_code = collected.exited_normally ? WEXITSTATUS(run.status) : 0;
  collected.stdout_bytes = std::move(run.pipes.out.bytes);
  collected.stderr_bytes = std::move(run.pipes.err.bytes);
  return collected;
}

CommandOutput run_command_with_timeout(const Command& command, std::uint64_t limit_secs,
                                       std::string_view timeout_message) {
  CommandRunner runner;
  {
    std::lock_guard lock(runner_slot().mutex);
    runner = runner_slot().runner;
  }
  if (runner) return runner(command, limit_secs, timeout_message);
  return run_system_command(command, limit_secs, timeout_message);
}

ScopedCommandRunner::ScopedCommandRunner(CommandRunner runner) {
  std::lock_guard lock(runner_slot().mutex);
  previous_ = std::exchange(runner_slot().runner, std::move(runner));
}

ScopedCommandRunner::~ScopedCommandRunner() {
  std::lock_guard lock(runner_slot().mutex);
  runner_slot().runner = std::move(previous_);
}

}  // namespace tarvexo
