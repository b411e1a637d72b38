#include "host/tls_trust.hpp"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "host/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "platform/trust_store.hpp"

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr const char* kSignallingVariables[] = {"TARVEXO_SERVER", "SIGNAL"};

std::string openssl_error_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// One PEM section read from `bio`: its label and decoded content. Nothing at the end
// of the text; a section that does not decode is skipped.
struct PemSection {
  std::string label;
  Bytes content;
};

std::optional<PemSection> next_pem_section(BIO* bio, bool& at_end) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    unsigned long code = ERR_peek_last_error();
    at_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return std::nullopt;
  }
  PemSection section{name, Bytes(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return section;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> server_of_user_config(const fs::path& user_dir) {
  auto text = read_regular_file_capped(user_dir / "config.json", kMaxUserConfigBytes);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto server = document->find("server");
  if (server == document->end() || !server->is_string()) return std::nullopt;
  return server->get<std::string>();
}

}  // namespace

std::optional<fs::path> extra_ca_file_path(const SettingLookup& stored_setting) {
  if (const char* value = std::getenv(kCaFileVariable)) return fs::path(value);
  if (stored_setting) {
    if (auto stored = stored_setting(machine_setting::ca_file)) return fs::path(*stored);
  }
  return std::nullopt;
}

std::vector<Bytes> pem_certificates(std::string_view pem_text) {
  std::vector<Bytes> certificates;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), &BIO_free);
  if (!bio) return certificates;
  // Every section, good or bad, consumes at least its BEGIN line, so the loop ends.
  bool at_end = false;
  while (!at_end && BIO_pending(bio.get()) > 0) {
    auto section = next_pem_section(bio.get(), at_end);
    if (section && section->label == kCertificateLabel) certificates.push_back(std::move(section->content));
  }
  return certificates;
}

std::vector<Bytes> load_extra_ca_pem(const SettingLookup& stored_setting) {
  auto path = extra_ca_file_path(stored_setting);
  if (!path) return {};
  auto text = read_regular_file_capped(*path, kMaxCaFileBytes);
  if (!text) {
    log_warn(kTlsLogTarget, std::string(kCaFileVariable) + " " + path->string() + ": " + text.error().message);
    return {};
  }
  return pem_certificates(*text);
}

std::vector<Bytes> extra_ca_certificates(const SettingLookup& stored_setting) {
  return load_extra_ca_pem(stored_setting);
}

Result<RootStore> build_root_store(std::span<const Bytes> extra_certificates) {
  RootStore store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return fail(openssl_error_text("cannot create a certificate store"));
  platform::add_system_trust_anchors(store.get());
  for (const Bytes& der : extra_certificates) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store.get(), certificate);
    X509_free(certificate);
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

Result<void> apply_tls_client_settings(SSL_CTX* context, const RootStore& roots) {
  bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(context, kTls13CipherSuites) == 1 &&
            SSL_CTX_set_cipher_list(context, kTls12CipherSuites) == 1 &&
            SSL_CTX_set1_groups_list(context, kTlsGroups) == 1 &&
            SSL_CTX_set1_sigalgs_list(context, kTlsSignatureAlgorithms) == 1;
  if (!ok) return fail(openssl_error_text("cannot apply the TLS client settings"));
  SSL_CTX_set1_cert_store(context, roots.get());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<TlsClientConfig> build_tls_client_config(std::span<const Bytes> extra_certificates) {
  try {
    auto roots = build_root_store(extra_certificates);
    if (!roots) return fail(roots.error());
    auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    if (auto applied = apply_tls_client_settings(config->native_handle(), *roots); !applied) {
      return fail(applied.error());
    }
    return config;
  } catch (const std::exception& e) {
    return fail(std::string("cannot build the TLS client configuration: ") + e.what());
  }
}

Result<TlsClientConfig> build_tls_client_config(const SettingLookup& stored_setting) {
  return build_tls_client_config(load_extra_ca_pem(stored_setting));
}

Result<void> set_tls_server_name(SSL* connection, std::string_view host) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool is_address = false;
  if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str())) {
    is_address = true;
    ASN1_OCTET_STRING_free(address);
  }
  bool ok = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                       : (SSL_set_tlsext_host_name(connection, name.c_str()) == 1 &&
                          X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1);
  ERR_clear_error();
  if (!ok) return fail("invalid TLS server name: " + name);
  return {};
}

std::string default_signalling_server_url() { return std::string("wss://") + TARVEXO_SIGNALLING_HOST; }

std::string signalling_server_url(const fs::path& user_dir, const SettingLookup& stored_setting) {
  for (const char* name : kSignallingVariables) {
    if (auto value = environment_text(name)) return *value;
  }
  if (auto server = server_of_user_config(user_dir)) return *server;
  if (stored_setting) {
    if (auto stored = stored_setting(machine_setting::server)) return *stored;
  }
  return default_signalling_server_url();
}

}  // namespace tarvexo
