#pragma once
// The tarvexo-agent binary run as a child process, with its own environment and its
// standard output and error kept in files, as tests of the whole binary need it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarvexo::test {

// PATH from this process and the given HOME, and the sanitizer options this process
// runs with (so that a sanitized agent reports as its test does); nothing else, so
// that no directory or portal setting of the machine running the tests leaks in.
std::vector<std::string> agent_environment(const std::filesystem::path& home);

// Sets NAME=value in `environment`, in place of an entry already there.
void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value);

// The ASAN_OPTIONS for a child that preloads a library built without the sanitizers
// (the fast clock): this process's options, and no demand that the sanitizer runtime
// be loaded first. Harmless in a build without AddressSanitizer.
std::string preload_asan_options();

// How many times faster than real time the fast clock runs (TARVEXO_TEST_CLOCK_SCALE):
// minutes of the agent's waits pass in seconds.
inline constexpr long kFastClockScale = 20;

// The agent built without the sanitizers, for what they cannot measure (the size of
// the process): next to a sanitized build the release build's binary (make
// build-release), otherwise this build's own.
std::filesystem::path plain_agent_binary();

class AgentProcess {
 public:
  // Starts the binary (TARVEXO_AGENT_BINARY unless another is given) with the
  // arguments; its output files go into `output_dir`. A failure to start is a test
  // failure.
  AgentProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const std::filesystem::path& output_dir, const std::filesystem::path& binary = TARVEXO_AGENT_BINARY);
  // A process still running is killed.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The exit status (128 + the signal when it was ended by one), or none when it is
  // still running after `limit`.
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void send_signal(int signal_number) const;
  // The process id while it runs (for limits set from outside, such as prlimit).
  pid_t pid() const { return pid_; }

  std::string standard_output() const;
  std::string standard_error() const;
  // The kernel's high-water mark of the process's resident memory in KiB; -1 once
  // it has ended.
  long peak_rss_kib() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_file_;
  std::filesystem::path stderr_file_;
};

struct AgentRun {
  std::optional<int> status;  // none: it did not end in time and was killed
  std::string standard_output;
  std::string standard_error;
};

// Runs the binary to its end.
AgentRun run_agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::filesystem::path& output_dir,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarvexo::test
