#pragma once
// Whom the agent trusts over TLS: the operating system's trust store plus, when the
// operator names one, a PEM file of extra certificate authorities; the TLS client
// configuration built on them; and the address of the signalling server.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "foundation/encoding.hpp"
#include "foundation/result.hpp"

namespace tarvexo {

inline constexpr std::string_view kTlsLogTarget = "tarvexo_core::tls";
inline constexpr const char* kCaFileVariable = "TARVEXO_CA_FILE";
// The extra CA file is read whole; a larger file counts as unreadable.
inline constexpr std::uint64_t kMaxCaFileBytes = 16 * 1024 * 1024;
// The per-user config.json that may name the signalling server.
inline constexpr std::uint64_t kMaxUserConfigBytes = 1024 * 1024;

// In order of preference. OpenSSL 3.0 has no ML-KEM, so the hybrid X25519MLKEM768
// group cannot be offered.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTlsGroups = "X25519:P-256:P-384";
inline constexpr const char* kTlsSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

// A stored machine setting by key, or nothing. The agent passes its reader of the
// machine settings file; tests pass a table.
using SettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// TARVEXO_CA_FILE when it is set (any value, the empty one too), otherwise the stored
// setting `ca_file`, otherwise nothing.
std::optional<std::filesystem::path> extra_ca_file_path(const SettingLookup& stored_setting);

// The DER contents of the PEM sections labelled CERTIFICATE, in order. Sections with
// other labels, and sections that do not decode, give nothing.
std::vector<Bytes> pem_certificates(std::string_view pem_text);

// The certificates of the extra CA file. An unreadable file is logged as a warning
// and gives none, as does no file at all.
std::vector<Bytes> load_extra_ca_pem(const SettingLookup& stored_setting);
std::vector<Bytes> extra_ca_certificates(const SettingLookup& stored_setting);

// A store of trusted roots: the system's anchors, then each extra certificate that
// parses. Every certificate in it is an anchor, so an extra intermediate CA is
// trusted as given. Shared, and never changed once built.
using RootStore = std::shared_ptr<X509_STORE>;
Result<RootStore> build_root_store(std::span<const Bytes> extra_certificates);

// Puts the client settings on a TLS context: TLS 1.2 and 1.3 only, the suites,
// groups and signature algorithms above, peer verification against `roots`, no
// client certificate.
Result<void> apply_tls_client_settings(SSL_CTX* context, const RootStore& roots);

// The TLS client configuration of the relay connection, read-only once built.
using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;
Result<TlsClientConfig> build_tls_client_config(const SettingLookup& stored_setting);
Result<TlsClientConfig> build_tls_client_config(std::span<const Bytes> extra_certificates);

// Per connection: sends `host` as the server name and checks the server's
// certificate against it (a DNS name or an IP address).
Result<void> set_tls_server_name(SSL* connection, std::string_view host);

// wss:// and the host set at build time.
std::string default_signalling_server_url();

// TARVEXO_SERVER, then SIGNAL (each when set and valid UTF-8, also when empty), then
// the string `server` of config.json in `user_dir`, then the stored setting `server`,
// then the built-in default. Nothing is checked or normalised here.
std::string signalling_server_url(const std::filesystem::path& user_dir,
                                  const SettingLookup& stored_setting);

}  // namespace tarvexo
