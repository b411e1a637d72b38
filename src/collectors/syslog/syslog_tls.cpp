#include "collectors/syslog/syslog_tls.hpp"

#include <array>
#include <cerrno>
#include <exception>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "host/files.hpp"
#include "host/tls_trust.hpp"

namespace tarvexo::collectors::syslog {
namespace ssl = boost::asio::ssl;
namespace {

constexpr long kSelfSignedValidityDays = 3650;
constexpr std::string_view kSelfSignedSubject = "tarvexo syslog collector";
constexpr std::string_view kSelfSignedNames = "DNS:localhost,IP:127.0.0.1";
constexpr std::string_view kSessionIdContext = "tarvexo-syslog";

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The text of the most recent OpenSSL error, and the queue cleared.
std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
  }
  ERR_clear_error();
  return text;
}

struct PemBlock {
  std::string name;
  std::vector<unsigned char> der;
};

struct PemScan {
  std::vector<PemBlock> blocks;
  std::optional<std::string> error;  // the first block that could not be read
  std::size_t blocks_before_error = 0;
};

// Every PEM block of the text, in order, for finding the private key; a block that
// cannot be decoded is left out and its error kept.
PemScan scan_pem_blocks(std::string_view text) {
  PemScan scan;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    scan.error = openssl_error_text();
    return scan;
  }
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
    if (ok == 1) {
      scan.blocks.push_back({name, std::vector<unsigned char>(data, data + length)});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok == 1) continue;
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
    if (!scan.error) {
      scan.error = openssl_error_text();
      scan.blocks_before_error = scan.blocks.size();
    }
    if (BIO_eof(bio.get())) break;
  }
  ERR_clear_error();
  return scan;
}

// Every "CERTIFICATE" block of the text that decodes, in order.
std::vector<X509Ptr> certificates_in(std::string_view text) {
  std::vector<X509Ptr> certificates;
  for (const Bytes& der : pem_certificates(text)) {
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (certificate) certificates.push_back(std::move(certificate));
  }
  ERR_clear_error();
  return certificates;
}

bool is_private_key_block(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

Result<std::string> read_pem_file(const std::string& path, std::string_view label) {
  auto text = read_file_capped(path, kMaxTlsPemFileBytes);
  if (!text) return fail(std::string(label) + ": " + text.error().message);
  return text;
}

Result<void> add_san(X509* certificate) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr names(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                         std::string(kSelfSignedNames).c_str()));
  if (!names || X509_add_ext(certificate, names.get(), -1) != 1) return fail(openssl_error_text());
  return {};
}

Result<PemIdentity> generate_identity() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error_text());

  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return fail(openssl_error_text());
  }
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail(openssl_error_text());
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial_number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  bool serial_set = serial_number != nullptr &&
                    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(serial_number);
  if (!serial_set) return fail(openssl_error_text());

  // A day of slack before now covers clocks that are a little behind.
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kSelfSignedValidityDays, 0, nullptr)) {
    return fail(openssl_error_text());
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kSelfSignedSubject.data()),
                                 static_cast<int>(kSelfSignedSubject.size()), -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), subject) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return fail(openssl_error_text());
  }
  if (auto named = add_san(certificate.get()); !named) return fail(named.error());
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return fail(openssl_error_text());

  BioPtr cert_out(BIO_new(BIO_s_mem()));
  BioPtr key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error_text());
  }
  auto text_of = [](BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
  };
  return PemIdentity{text_of(cert_out.get()), text_of(key_out.get())};
}

struct LoadedIdentity {
  std::vector<X509Ptr> chain;
  std::vector<unsigned char> key_der;
};

// The chain is every certificate block; the key the first private-key block, read
// like a reader that stops at the first key or the first broken block.
Result<LoadedIdentity> load_identity(const PemIdentity& identity) {
  LoadedIdentity loaded;
  loaded.chain = certificates_in(identity.certificate_chain);
  if (loaded.chain.empty()) return fail("tls cert empty");

  PemScan key_scan = scan_pem_blocks(identity.private_key);
  std::size_t readable = key_scan.error ? key_scan.blocks_before_error : key_scan.blocks.size();
  for (std::size_t i = 0; i < readable; ++i) {
    if (is_private_key_block(key_scan.blocks[i].name)) {
      loaded.key_der = std::move(key_scan.blocks[i].der);
      return loaded;
    }
  }
  if (key_scan.error) return fail("tls key parse: " + *key_scan.error);
  return fail("tls key parse: no private key found");
}

Result<void> install_identity(SSL_CTX* context, const LoadedIdentity& identity) {
  const unsigned char* p = identity.key_der.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size())));
  if (!key) return fail("tls cert mismatch: " + openssl_error_text());

  STACK_OF(X509)* extra = sk_X509_new_null();
  if (extra == nullptr) return fail("tls cert mismatch: " + openssl_error_text());
  for (std::size_t i = 1; i < identity.chain.size(); ++i) sk_X509_push(extra, identity.chain[i].get());
  int installed = SSL_CTX_use_cert_and_key(context, identity.chain[0].get(), key.get(), extra, 1);
  sk_X509_free(extra);
  if (installed != 1 || SSL_CTX_check_private_key(context) != 1) {
    return fail("tls cert mismatch: " + openssl_error_text());
  }
  return {};
}

Result<void> require_client_certificates(SSL_CTX* context, const std::string& ca_path) {
  auto text = read_pem_file(ca_path, "tls client ca read");
  if (!text) return fail(text.error());
  std::vector<X509Ptr> anchors = certificates_in(*text);
  if (anchors.empty()) return fail("tls client ca empty");

  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (store == nullptr || names == nullptr) {
    X509_STORE_free(store);
    sk_X509_NAME_free(names);
    return fail("mtls verifier: " + openssl_error_text());
  }
  for (const auto& anchor : anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      std::string error = openssl_error_text();
      X509_STORE_free(store);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return fail("tls client ca: " + error);
    }
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(anchor.get()))) sk_X509_NAME_push(names, name);
  }
  SSL_CTX_set_cert_store(context, store);  // the context owns the store from here on
  SSL_CTX_set_client_CA_list(context, names);
  // Anonymous clients are refused; the chain must end at one of the anchors.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

Result<std::shared_ptr<ssl::context>> build_context(const SyslogTlsSettings& settings) {
  PemIdentity identity;
  if (settings.cert_path && settings.key_path) {
    auto certificate = read_pem_file(*settings.cert_path, "tls cert read");
    if (!certificate) return fail(certificate.error());
    auto key = read_pem_file(*settings.key_path, "tls key read");
    if (!key) return fail(key.error());
    identity = {std::move(*certificate), std::move(*key)};
  } else {
    auto generated = generate_identity();
    if (!generated) return fail("self-signed certificate: " + generated.error().message);
    identity = std::move(*generated);
  }
  auto loaded = load_identity(identity);
  if (!loaded) return fail(loaded.error());

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail("tls versions: " + openssl_error_text());
  }
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(kSessionIdContext.data()),
                                 static_cast<unsigned>(kSessionIdContext.size()));
  if (settings.client_ca_path) {
    if (auto required = require_client_certificates(native, *settings.client_ca_path); !required) {
      return fail(required.error());
    }
  }
  if (auto installed = install_identity(native, *loaded); !installed) return fail(installed.error());
  return context;
}

}  // namespace

Result<PemIdentity> generate_self_signed_identity() {
  try {
    return generate_identity();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::shared_ptr<ssl::context>> build_syslog_tls_context(const SyslogTlsSettings& settings) {
  try {
    return build_context(settings);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tarvexo::collectors::syslog
