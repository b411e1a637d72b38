#include "support/log_capture.hpp"

#include <algorithm>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tarvexo::test {

LogCapture::LogCapture(LogLevel max_level) {
  install_log_sink(
      [this](LogLevel level, std::string_view target, std::string_view message) {
        {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        }
        changed_.notify_all();
      },
      max_level);
}

LogCapture::~LogCapture() { remove_log_sink(); }

std::vector<LoggedLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(LogLevel level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const LoggedLine& line) {
    return line.level == level && line.message.find(text) != std::string::npos;
  });
}

std::size_t LogCapture::count(LogLevel level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LoggedLine& line) {
    return line.level == level && line.message.find(text) != std::string::npos;
  }));
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const LoggedLine& line) {
      return line.message.find(text) != std::string::npos;
    });
  });
}

std::vector<std::string> agent_log_lines(const std::filesystem::path& log_file) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(log_file)) return lines;
  std::istringstream in(read_text_file(log_file));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(' ');
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return lines;
}

}  // namespace tarvexo::test
