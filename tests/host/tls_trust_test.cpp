#include "host/tls_trust.hpp"

#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"

namespace tarvexo {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

SettingLookup settings(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

class TlsTrust : public ::testing::Test {
 protected:
  TlsTrust() {
    env_.unset(kCaFileVariable);
    env_.unset("TARVEXO_SERVER");
    env_.unset("SIGNAL");
  }
  test::ScopedEnv env_;
  test::TempDir dir_;
  test::TestCa ca_;
};

TEST_F(TlsTrust, CaFilePathFromTheEnvironmentThenTheStoredSetting) {
  EXPECT_EQ(extra_ca_file_path(settings({})), std::nullopt);
  EXPECT_EQ(extra_ca_file_path(nullptr), std::nullopt);
  EXPECT_EQ(extra_ca_file_path(settings({{"ca_file", "/stored.pem"}})), fs::path("/stored.pem"));
  env_.set(kCaFileVariable, "/env.pem");
  EXPECT_EQ(extra_ca_file_path(settings({{"ca_file", "/stored.pem"}})), fs::path("/env.pem"));
  env_.set(kCaFileVariable, "");
  EXPECT_EQ(extra_ca_file_path(settings({{"ca_file", "/stored.pem"}})), fs::path(""));
}

TEST_F(TlsTrust, PemSectionsLabelledCertificateInFileOrder) {
  test::TestCa other("Other CA");
  const std::string& first = ca_.certificate().cert_pem;
  const std::string& second = other.certificate().cert_pem;
  std::string broken = "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string text;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"certificate and key", first + ca_.certificate().key_pem, {ca_.certificate().cert_der}},
      {"two in order", second + "junk between\n" + first, {other.certificate().cert_der, ca_.certificate().cert_der}},
      {"undecodable section skipped", first + broken + second,
       {ca_.certificate().cert_der, other.certificate().cert_der}},
      {"nothing", "no pem here", {}},
      {"empty", "", {}},
      {"truncated", first + "-----BEGIN CERTIFICATE-----\nMIIB", {ca_.certificate().cert_der}},
  };
  for (const Case& c : cases) EXPECT_EQ(pem_certificates(c.text), c.expected) << c.name;
}

TEST_F(TlsTrust, EnvironmentNamingAMissingFileWinsOverAValidStoredFile) {
  auto stored = test::write_pem_file(dir_.path(), "ca.pem", ca_.certificate().cert_pem);
  auto lookup = settings({{"ca_file", stored.string()}});
  EXPECT_EQ(load_extra_ca_pem(lookup).size(), 1u);

  auto missing = dir_ / "missing.pem";
  env_.set(kCaFileVariable, missing.string());
  test::LogCapture log(LogLevel::info);
  EXPECT_TRUE(extra_ca_certificates(lookup).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_level_name(lines[0].level), "WARN");
  EXPECT_EQ(lines[0].target, "tarvexo_core::tls");
  EXPECT_EQ(lines[0].message, "TARVEXO_CA_FILE " + missing.string() + ": No such file or directory");
}

TEST_F(TlsTrust, NoFileMeansNoCertificatesAndNoLogLine) {
  test::LogCapture log(LogLevel::info);
  EXPECT_TRUE(load_extra_ca_pem(settings({})).empty());
  EXPECT_TRUE(log.lines().empty());
}

// A TLS handshake with the relay's client configuration against a loopback server.
Result<std::string> handshake(const TlsClientConfig& config, std::uint16_t port, std::string_view name) {
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream(io, *config);
  if (auto named = set_tls_server_name(stream.native_handle(), name); !named) return fail(named.error());
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return fail(ec.message());
  std::string version = SSL_get_version(stream.native_handle());
  stream.shutdown(ec);
  return version;
}

TEST_F(TlsTrust, ClientConfigTrustsTheExtraCaOnlyWhenNamed) {
  auto leaf = ca_.issue_localhost();
  test::TestHttpServer server([](const test::TestHttpRequest&) { return test::TestHttpResponse{}; },
                              test::TestTlsOptions{leaf.cert_pem, leaf.key_pem});

  auto without = build_tls_client_config(settings({}));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(handshake(*without, server.port(), "localhost").has_value());

  env_.set(kCaFileVariable, test::write_pem_file(dir_.path(), "ca.pem", ca_.certificate().cert_pem).string());
  auto with = build_tls_client_config(settings({}));
  ASSERT_TRUE(with.has_value());
  auto version = handshake(*with, server.port(), "localhost");
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_EQ(*version, "TLSv1.3");
  EXPECT_TRUE(handshake(*with, server.port(), "127.0.0.1").has_value());
  // The name is checked against the certificate.
  EXPECT_FALSE(handshake(*with, server.port(), "portal.example").has_value());
}

TEST_F(TlsTrust, ServersOutsideTheVersionsAndSuitesAreRefused) {
  auto leaf = ca_.issue_localhost();
  auto config = build_tls_client_config(std::vector<Bytes>{ca_.certificate().cert_der});
  ASSERT_TRUE(config.has_value());
  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> configure;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.2 with an ECDSA GCM suite",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
       },
       true},
      {"TLS 1.2 with a CBC suite",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-SHA256");
       },
       false},
      {"TLS 1.3 with CCM only", [](SSL_CTX* c) { SSL_CTX_set_ciphersuites(c, "TLS_AES_128_CCM_SHA256"); },
       false},
      {"TLS 1.3 with the X448 group only", [](SSL_CTX* c) { SSL_CTX_set1_groups_list(c, "X448"); }, false},
  };
  for (const Case& c : cases) {
    test::TestHttpServer server([](const test::TestHttpRequest&) { return test::TestHttpResponse{}; },
                                test::TestTlsOptions{leaf.cert_pem, leaf.key_pem, c.configure});
    EXPECT_EQ(handshake(*config, server.port(), "localhost").has_value(), c.accepted) << c.name;
  }
}

TEST_F(TlsTrust, SignallingServerAddressFirstSourceWins) {
  fs::path user_dir = dir_.path();
  auto stored = settings({{"server", "wss://stored.example"}});
  EXPECT_EQ(signalling_server_url(user_dir, settings({})), default_signalling_server_url());
  EXPECT_TRUE(default_signalling_server_url().starts_with("wss://"));
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://stored.example");

  test::write_text_file(user_dir / "config.json", R"({"server": 5})");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://stored.example");
  test::write_text_file(user_dir / "config.json", "{not json");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://stored.example");
  test::write_text_file(user_dir / "config.json", R"({"server": ""})");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "");
  test::write_text_file(user_dir / "config.json", R"({"server": "wss://user.example"})");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://user.example");

  env_.set("SIGNAL", "wss://signal.example");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://signal.example");
  env_.set("TARVEXO_SERVER", "\xFF\xFE");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "wss://signal.example");
  env_.set("TARVEXO_SERVER", "");
  EXPECT_EQ(signalling_server_url(user_dir, stored), "");
}

}  // namespace
}  // namespace tarvexo
