#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvexo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> process_counter{0};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::vector<std::string> agent_environment(const fs::path& home) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                                          "HOME=" + home.string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& existing : environment) {
    if (existing.size() > name.size() && existing.starts_with(name) && existing[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  environment.push_back(std::move(entry));
}

std::string preload_asan_options() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current != nullptr ? current : "";
  if (!options.empty()) options += ':';
  return options + "verify_asan_link_order=0";
}

fs::path plain_agent_binary() { return TARVEXO_PLAIN_AGENT_BINARY; }

AgentProcess::AgentProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const fs::path& output_dir, const fs::path& binary) {
  const std::string stem = "agent-" + std::to_string(process_counter.fetch_add(1));
  stdout_file_ = output_dir / (stem + ".out");
  stderr_file_ = output_dir / (stem + ".err");
  EXPECT_TRUE(fs::exists(binary)) << binary << " is missing (the release binary: make build-release)";
  std::vector<std::string> argv_texts = {binary.string()};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = environment;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_GT(pid_, 0) << "the agent did not start";
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> AgentProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void AgentProcess::send_signal(int signal_number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::string AgentProcess::standard_output() const { return read_text_file(stdout_file_); }
std::string AgentProcess::standard_error() const { return read_text_file(stderr_file_); }

long AgentProcess::peak_rss_kib() const {
  if (pid_ <= 0 || status_) return -1;
  std::istringstream status(read_text_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

AgentRun run_agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const fs::path& output_dir, std::chrono::milliseconds limit) {
  AgentProcess process(arguments, environment, output_dir);
  AgentRun run;
  run.status = process.wait_for_exit(limit);
  if (!run.status) {
    process.send_signal(SIGKILL);
    (void)process.wait_for_exit(limit);
  }
  run.standard_output = process.standard_output();
  run.standard_error = process.standard_error();
  return run;
}

}  // namespace tarvexo::test
