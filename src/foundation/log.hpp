#pragma once
// The process-wide logger. Records are made anywhere with log_error/log_warn/
// log_info(target, message); the installed sink decides where they go. Until a sink
// is installed, records are dropped.

#include <functional>
#include <string_view>

namespace tarvexo {

enum class LogLevel { error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Installs the sink and the most verbose level that reaches it. Records of a more
// verbose level are dropped before the sink sees them.
void install_log_sink(LogSink sink, LogLevel max_level);
void remove_log_sink();

void log_record(LogLevel level, std::string_view target, std::string_view message);

inline void log_error(std::string_view target, std::string_view message) {
  log_record(LogLevel::error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_record(LogLevel::warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log_record(LogLevel::info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  log_record(LogLevel::debug, target, message);
}

}  // namespace tarvexo
