#include "support/test_pki.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"

namespace tarvexo::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string cert_pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string key_pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio.get());
}

Bytes der_of(X509* cert) {
  unsigned char* data = nullptr;
  int length = i2d_X509(cert, &data);
  check(length > 0, "certificate DER");
  Bytes der(data, data + length);
  OPENSSL_free(data);
  return der;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, not yet signed; `issuer` null makes it
// self-issued.
std::shared_ptr<X509> new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : key_(new_key()) {
  cert_ = new_certificate(key_.get(), common_name, nullptr);
  add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
  self_ = {cert_pem_of(cert_.get()), key_pem_of(key_.get()), der_of(cert_.get())};
}

TestCertificate TestCa::issue_client(const std::string& common_name) const {
  auto key = new_key();
  auto cert = new_certificate(key.get(), common_name, cert_.get());
  add_extension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), cert_.get(), NID_ext_key_usage, "clientAuth");
  add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "client signature");
  return {cert_pem_of(cert.get()), key_pem_of(key.get()), der_of(cert.get())};
}

TestCertificate TestCa::issue_server(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) const {
  auto key = new_key();
  std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  auto cert = new_certificate(key.get(), common_name, cert_.get());
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), cert_.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "server signature");
  return {cert_pem_of(cert.get()), key_pem_of(key.get()), der_of(cert.get())};
}

std::filesystem::path write_pem_file(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& text) {
  auto path = dir / name;
  write_text_file(path, text);
  return path;
}

CertificateFiles write_certificate_files(const std::filesystem::path& dir, const std::string& stem,
                                         const TestCertificate& certificate) {
  return {write_pem_file(dir, stem + ".crt", certificate.cert_pem), write_pem_file(dir, stem + ".key", certificate.key_pem)};
}

}  // namespace tarvexo::test
