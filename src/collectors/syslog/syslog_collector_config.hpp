#pragma once
// The settings of the syslog collector mode, filled from the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvexo::collectors::syslog {

inline constexpr std::string_view kDefaultSyslogBind = "0.0.0.0:514";
inline constexpr std::uint64_t kDefaultSyslogMaxConns = 256;
inline constexpr std::uint64_t kSyslogFlushIntervalSecs = 5;

struct SyslogTlsSettings {
  std::string bind;                           // host:port of the TLS listener
  std::optional<std::string> cert_path;       // PEM certificate chain
  std::optional<std::string> key_path;        // PEM private key
  std::optional<std::string> client_ca_path;  // PEM CAs that client certificates must chain to
};

struct SyslogCollectorConfig {
  std::string ingest_url;  // already normalised
  std::string bind = std::string(kDefaultSyslogBind);  // UDP and TCP
  std::optional<SyslogTlsSettings> tls;
  std::optional<std::string> spool_path;
  std::uint64_t max_conns = kDefaultSyslogMaxConns;
  std::vector<std::string> allowed_ips;  // empty: every source
  std::optional<std::string> device_id;
  std::uint64_t flush_interval_secs = kSyslogFlushIntervalSecs;
};

}  // namespace tarvexo::collectors::syslog
