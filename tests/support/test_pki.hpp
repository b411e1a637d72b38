#pragma once
// Throw-away certificates for TLS tests: a CA and certificates it issues, all with
// P-256 keys, as PEM text.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvexo::test {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// A self-signed CA certificate.
TestCertificate make_test_ca(const std::string& common_name);

// A certificate issued by `ca` for the common name, usable by a TLS client or
// server, with "localhost" and 127.0.0.1 as its alternative names.
TestCertificate issue_test_certificate(const TestCertificate& ca, const std::string& common_name);

// Writes the certificate and key as "{stem}.crt" and "{stem}.key" in `dir`.
struct TestCertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TestCertificateFiles write_test_certificate(const TestCertificate& certificate, const std::filesystem::path& dir,
                                            const std::string& stem);

}  // namespace tarvexo::test
