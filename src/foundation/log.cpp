#include "foundation/log.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tarvexo {
namespace {

struct Logger {
  std::shared_mutex mutex;
  std::shared_ptr<const LogSink> sink;
  LogLevel max_level = LogLevel::info;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "INFO";
}

void install_log_sink(LogSink sink, LogLevel max_level) {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  l.sink = std::make_shared<const LogSink>(std::move(sink));
  l.max_level = max_level;
}

void remove_log_sink() {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  l.sink.reset();
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  auto& l = logger();
  std::shared_ptr<const LogSink> sink;
  {
    std::shared_lock lock(l.mutex);
    if (!l.sink || level > l.max_level) return;
    sink = l.sink;
  }
  (*sink)(level, target, message);
}

}  // namespace tarvexo
