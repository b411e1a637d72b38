#pragma once
// Records what the process logger receives while it lives.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.hpp"

namespace tarvexo::test {

struct LoggedLine {
  LogLevel level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Lines more detailed than `max_level` are not logged at all while it lives.
  explicit LogCapture(LogLevel max_level = LogLevel::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const;
  // Whether a line of this level holds `text`.
  bool contains(LogLevel level, std::string_view text) const;
  // How many lines of this level hold `text`.
  std::size_t count(LogLevel level, std::string_view text) const;
  // Waits until a line holding `text` arrives; false on time-out.
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LoggedLine> lines_;
};

// The lines of an agent log file without their leading time stamps; none when the
// file is missing.
std::vector<std::string> agent_log_lines(const std::filesystem::path& log_file);

}  // namespace tarvexo::test
