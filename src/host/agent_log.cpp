#include "host/agent_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "host/directories.hpp"
#include "host/files.hpp"
#include "foundation/unix_time.hpp"
#include "platform/broken_pipe.hpp"

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

// Keeps two threads that find the log too large at the same moment from deleting
// each other's fresh entries, and keeps entries whole.
std::mutex& agent_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

void remove_if_oversized(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAgentLogBytes) ::unlink(path.c_str());
}

// One write for the whole entry, so that concurrent writers cannot interleave
// within a line.
void append_line(const fs::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// A closed standard error (a broken pipe) must not end the process.
void write_to_stderr(std::string_view text) {
  platform::BrokenPipeHold hold;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      hold.write_failed(errno);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_agent_log(std::string_view tag, std::string_view message) {
  const fs::path path = user_config_dir() / kAgentLogFileName;
  if (path_has_symlink_component(path)) return;
  std::string line = std::to_string(unix_time_now_secs());
  line.append(" [").append(tag).append("] ").append(message).push_back('\n');

  std::lock_guard lock(agent_log_mutex());
  remove_if_oversized(path);
  append_line(path, line);
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
  std::string line = "[";
  line.append(log_level_name(level)).append("] ").append(target).append(": ").append(message);
  return line;
}

bool AgentLogger::enabled(LogLevel level, std::string_view) const { return level <= LogLevel::info; }

void AgentLogger::log(LogLevel level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return;
  std::string line = format_log_line(level, target, message);
  write_to_stderr(line + "\n");
  append_agent_log(agent_log_tag::agent, line);
}

void install_agent_logger() {
  install_log_sink(
      [](LogLevel level, std::string_view target, std::string_view message) {
        AgentLogger{}.log(level, target, message);
      },
      LogLevel::info);
}

}  // namespace tarvexo
