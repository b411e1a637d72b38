#include "collectors/syslog/syslog_tls.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace tarvexo::collectors::syslog {
namespace {

TEST(SyslogTls, GeneratedCertificateIsP256ForLocalhost) {
  auto identity = generate_self_signed_identity();
  ASSERT_TRUE(identity) << identity.error().message;

  BIO* bio = BIO_new_mem_buf(identity->certificate_chain.data(), static_cast<int>(identity->certificate_chain.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(certificate, nullptr);
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  char group[64] = {};
  size_t group_length = 0;
  ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_length));
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
  X509_free(certificate);
}

struct Files {
  test::TempDir dir;
  test::TestCa ca{"Test CA"};
  test::CertificateFiles server = test::write_certificate_files(dir.path(), "server", ca.issue_localhost());
  std::string path(const char* name, const std::string& text) {
    test::write_text_file(dir / name, text);
    return (dir / name).string();
  }
};

TEST(SyslogTls, SetupFailureTexts) {
  Files f;
  const std::string other_key = f.ca.issue_localhost().key_pem;
  struct Case {
    const char* name;
    SyslogTlsSettings settings;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"certificate file missing",
       {"127.0.0.1:0", (f.dir / "missing.crt").string(), f.server.key.string(), std::nullopt},
       "tls cert read: "},
      {"key file missing",
       {"127.0.0.1:0", f.server.certificate.string(), (f.dir / "missing.key").string(), std::nullopt},
       "tls key read: "},
      {"no certificate block",
       {"127.0.0.1:0", f.path("key-only.crt", f.ca.certificate().key_pem), f.server.key.string(), std::nullopt},
       "tls cert empty"},
      {"no key block",
       {"127.0.0.1:0", f.server.certificate.string(), f.path("cert-only.key", f.ca.certificate().cert_pem), std::nullopt},
       "tls key parse: "},
      {"key of another certificate",
       {"127.0.0.1:0", f.server.certificate.string(), f.path("other.key", other_key), std::nullopt},
       "tls cert mismatch: "},
      {"client CA file missing",
       {"127.0.0.1:0", f.server.certificate.string(), f.server.key.string(), (f.dir / "none.pem").string()},
       "tls client ca read: "},
      {"client CA file without certificates",
       {"127.0.0.1:0", f.server.certificate.string(), f.server.key.string(), f.path("empty-ca.pem", "nothing\n")},
       "tls client ca empty"},
  };
  for (const auto& c : cases) {
    auto context = build_syslog_tls_context(c.settings);
    ASSERT_FALSE(context) << c.name;
    EXPECT_EQ(context.error().message.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << context.error().message;
  }
}

TEST(SyslogTls, FilesCertificateKeyAndClientCa) {
  Files f;
  // Text around the blocks and blocks of other kinds are passed over.
  const std::string chain = "issued for the collector\n" + test::read_text_file(f.server.certificate) +
                            f.ca.certificate().key_pem + f.ca.certificate().cert_pem;
  SyslogTlsSettings settings{"127.0.0.1:0", f.path("chain.pem", chain), f.server.key.string(),
                             f.path("ca.pem", f.ca.certificate().cert_pem)};
  EXPECT_TRUE(build_syslog_tls_context(settings));
}

TEST(SyslogTls, CertificateWithoutKeyGeneratesOneAndReadsNeither) {
  Files f;
  SyslogTlsSettings settings{"127.0.0.1:0", (f.dir / "never-read.crt").string(), std::nullopt, std::nullopt};
  EXPECT_TRUE(build_syslog_tls_context(settings));
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
