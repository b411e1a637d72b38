#pragma once
// The TLS server side of the syslog collector: the certificate from PEM files or a
// self-signed one made at start, TLS 1.2 and 1.3, and client certificates when a
// client CA file is given.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "collectors/syslog/syslog_collector_config.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

// PEM files read at start-up are capped; a certificate chain or a CA bundle is far smaller.
inline constexpr std::uint64_t kMaxTlsPemFileBytes = 4 * 1024 * 1024;

struct PemIdentity {
  std::string certificate_chain;  // PEM "CERTIFICATE" blocks
  std::string private_key;        // one PEM private-key block
};

// A fresh ECDSA P-256 key and a certificate for "localhost" and 127.0.0.1 signed with it
// (SHA-256).
Result<PemIdentity> generate_self_signed_identity();

// The shared, read-only server configuration. A failure carries the text shown after
// "syslog tls setup failed: ".
Result<std::shared_ptr<boost::asio::ssl::context>> build_syslog_tls_context(const SyslogTlsSettings& settings);

}  // namespace tarvexo::collectors::syslog
