#include "platform/child_process.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/text.hpp"

namespace tarvexo::platform {

Result<int> open_process_exit_descriptor(pid_t pid) {
  // pidfd_open gives a close-on-exec descriptor by default.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(std::string("pidfd_open: ") + std::strerror(errno));
  return static_cast<int>(fd);
}

void close_descriptors_on_exec_from(int first) noexcept {
  ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC);
}

std::vector<pid_t> running_processes_in_session(pid_t session) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    const auto pid = parse_unsigned_decimal<std::uint32_t>(name);
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // "pid (name) state ppid pgrp session ...": the name may hold blanks and ")".
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(line.substr(name_end + 1));
    char state = 0;
    long ppid = 0;
    long group = 0;
    long member_of = 0;
    if (!(fields >> state >> ppid >> group >> member_of)) continue;
    if (state == 'Z' || state == 'X' || member_of != session) continue;
    found.push_back(static_cast<pid_t>(*pid));
  }
  return found;
}

}  // namespace tarvexo::platform
