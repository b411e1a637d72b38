#pragma once
// The agent's diagnostics: the process logger, which writes each record of level
// Info or more severe to standard error and to the agent log file, and
// `append_agent_log`, by which some parts of the agent write tagged lines to the
// agent log file alone.
//
// The agent log file is "tarvexo.log" in the per-user directory: one line per entry,
// "{unix seconds} [{tag}] {message}", created with mode 0600, started afresh when an
// append finds it larger than kMaxAgentLogBytes, never written through a link.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/log.hpp"

namespace tarvexo {

inline constexpr std::string_view kAgentLogFileName = "tarvexo.log";
inline constexpr std::uint64_t kMaxAgentLogBytes = 524288;

// Tags of lines written with append_agent_log.
namespace agent_log_tag {
inline constexpr std::string_view agent = "tarvexo-agent";  // every logger record
inline constexpr std::string_view enroll = "enroll";
inline constexpr std::string_view identity = "identity";
inline constexpr std::string_view host = "host";
inline constexpr std::string_view peercache = "peercache";
}  // namespace agent_log_tag

// Appends one line to the agent log file. Every failure is silent: the entry is lost.
void append_agent_log(std::string_view tag, std::string_view message);

// The process logger. It holds no data; every record is written when it is logged.
class AgentLogger {
 public:
  // Error, Warn and Info.
  bool enabled(LogLevel level, std::string_view target) const;
  // "[LEVEL] target: message" to standard error, and the same text to the agent log
  // under the tag "tarvexo-agent".
  void log(LogLevel level, std::string_view target, std::string_view message) const;
  void flush() const {}
};

// "[LEVEL] target: message".
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message);

// Makes AgentLogger the process logger, with Info the most verbose level that reaches it.
void install_agent_logger();

}  // namespace tarvexo
