#pragma once
// Certificates made at test time: a certificate authority and the server and
// client certificates it signs (EC P-256, valid from an hour ago for a day).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/encoding.hpp"

namespace tarvexo::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  Bytes cert_der;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Tarvexo Test CA");

  const TestCertificate& certificate() const { return self_; }

  // A server certificate for the DNS names and IP addresses given as its subject
  // alternative names.
  TestCertificate issue_server(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses) const;
  // A certificate for "localhost" and 127.0.0.1, which the loopback servers use.
  TestCertificate issue_localhost() const { return issue_server({"localhost"}, {"127.0.0.1"}); }
  // A certificate a TLS client presents to a server that asks for one.
  TestCertificate issue_client(const std::string& common_name) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  TestCertificate self_;
};

// Writes `text` to `dir`/`name` and answers the path.
std::filesystem::path write_pem_file(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& text);

// Writes the certificate and its key as "{stem}.crt" and "{stem}.key" in `dir`.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
CertificateFiles write_certificate_files(const std::filesystem::path& dir, const std::string& stem,
                                         const TestCertificate& certificate);

}  // namespace tarvexo::test
