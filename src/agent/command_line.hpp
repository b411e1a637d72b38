#pragma once
// The command line of tarvexo-agent: every option, its aliases and the check of its
// value. The whole line is read and checked before anything is printed or written,
// so a bad line changes nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/netflow/netflow_collector.hpp"
#include "collectors/syslog/syslog_collector_config.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/result.hpp"

namespace tarvexo::agent {

inline constexpr std::string_view kSyslogCollectorModeName = "syslog-collector";
inline constexpr std::string_view kNetflowCollectorModeName = "netflow-collector";

// The longest signalling server URL accepted, in bytes, after trimming.
inline constexpr std::size_t kMaxSignallingServerUrlBytes = 256;

struct CommandLineOptions {
  bool version_requested = false;
  bool help_requested = false;
  bool once = false;
  bool syslog_collector = false;
  bool netflow_collector = false;
  std::optional<AgentMode> agent_mode;
  std::optional<std::string> enroll_key;  // as given
  std::optional<std::string> server;      // as given
  std::optional<std::string> portal;      // normalised
  std::optional<std::string> ca_file;     // trimmed
  std::optional<std::string> syslog_url;  // normalised
  std::string syslog_bind = std::string(collectors::syslog::kDefaultSyslogBind);
  std::optional<std::string> syslog_tls_bind;
  std::optional<std::string> syslog_tls_cert;
  std::optional<std::string> syslog_tls_key;
  std::optional<std::string> syslog_tls_ca;
  std::optional<std::string> syslog_spool;
  std::uint64_t syslog_max_conns = 0;
  std::vector<std::string> syslog_allowed_ips;
  std::optional<std::string> netflow_url;  // normalised
  std::string netflow_bind = std::string(collectors::netflow::kDefaultNetflowBind);
  std::vector<std::string> netflow_allowed_ips;

  bool operator==(const CommandLineOptions&) const = default;
};

// Reads the arguments after the program name. The error is the message that follows
// "Hata: " on standard error; the first fault found ends the reading.
Result<CommandLineOptions> parse_command_line(std::span<const std::string_view> arguments);
Result<CommandLineOptions> parse_command_line(int argc, const char* const* argv);

// The version line and the usage text, each line ending in a newline.
std::string version_text();
std::string usage_text();

// Whether the signalling server URL may be used: checked trimmed, stored as given.
bool is_acceptable_signalling_server_url(std::string_view url);

// An unsigned decimal with an optional leading "+" and nothing else, up to 2^64 - 1.
std::optional<std::uint64_t> parse_connection_limit(std::string_view text);

// The pieces between commas, trimmed, empty pieces dropped, in their order.
std::vector<std::string> split_allowed_sources(std::string_view text);

// The collector settings the command line asks for.
collectors::syslog::SyslogCollectorConfig syslog_collector_config(const CommandLineOptions& options);
collectors::netflow::NetflowCollectorConfig netflow_collector_config(const CommandLineOptions& options);

}  // namespace tarvexo::agent
