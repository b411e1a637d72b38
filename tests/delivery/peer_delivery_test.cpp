// Two agents on one private network: A serves its package store, B fetches from A's
// URL with its own configuration directory, and falls back to a TLS origin when A
// refuses or lacks the package.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "delivery/package_fetch.hpp"
#include "delivery/peercache/package_store.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"

namespace tarvexo::delivery {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peercache::DeliveryPolicyConfig;

constexpr std::string_view kPeerAddress = "10.77.0.1";
constexpr std::string_view kToken = "lan-cache-token-0123";
const std::string kSharedPackage = "package shared on the LAN";
const std::string kSharedHash = sha256_hex(std::string_view(kSharedPackage));
const std::string kOriginOnly = "package only the origin has";
const std::string kOriginHash = sha256_hex(std::string_view(kOriginOnly));

class PeerDeliveryTest : public ::testing::Test {
 protected:
  void start_agent_a() {
    ASSERT_EQ(std::system(("ip addr add " + std::string(kPeerAddress) + "/32 dev lo").c_str()), 0);
    ASSERT_TRUE(runtime_.start());
    test::write_text_file(agent_a_ / "pkg-cache" / kSharedHash, kSharedPackage);
    // The token arrives with blanks around it; peers send it trimmed.
    peercache::apply_peer_cache_policy_in(
        {true, 19480, 0, "  " + std::string(kToken) + "\t", 0}, {.config_dir = agent_a_.path(), .executor = runtime_.executor(), .log = [](auto, auto) {}});
    ASSERT_EQ(peercache::read_peer_cache_port(), 19480);
  }
  void TearDown() override {
    peercache::apply_peer_cache_policy_in({}, {.config_dir = agent_a_.path(), .log = [](auto, auto) {}});
  }

  Result<FetchedPackage> fetch_on_b(const std::string& hash, const std::string& token, const std::string& origin_url,
                                    SharedHttpClient origin_client = nullptr) {
    const std::string payload = R"({"peer_urls":["http://)" + std::string(kPeerAddress) + ":19480/pkg/" + hash +
                                R"("],"peer_cache_token":")" + token + "\"}";
    FetchServices services{.config_dir = agent_b_.path(),
                                 .stored_settings = [] { return DeliveryPolicyConfig{true, 0, 0, "", 0}; }};
    auto result = runtime_.run_until_complete(fetch_package(std::move(origin_client), origin_url, hash, "package.pkg",
                                                            "Paket", *json::parse(payload), std::move(services)),
                                              60s);
    return result;
  }

  test::TempDir agent_a_;
  test::TempDir agent_b_;
  Runtime runtime_;
};

TEST_F(PeerDeliveryTest, FetchesFromAPeerAndFallsBackToTheOrigin) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  start_agent_a();

  auto fetched = fetch_on_b(kSharedHash, std::string(kToken), "");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceLanPeer);
  EXPECT_EQ(test::read_text_file(fetched->file_path), kSharedPackage);
  EXPECT_EQ(test::read_text_file(agent_b_ / "pkg-cache" / kSharedHash), kSharedPackage);
  fs::remove_all(fetched->work_dir);

  test::TestCa ca;
  const auto leaf = ca.issue_localhost();
  test::TestHttpServer origin(
      [](const test::TestHttpRequest& request) {
        return test::TestHttpResponse{.body = request.target == "/a.pkg" ? kSharedPackage : kOriginOnly};
      },
      test::TestTlsOptions{leaf.cert_pem, leaf.key_pem});
  HttpClientConfig config;
  config.extra_root_certificates = {ca.certificate().cert_der};
  SharedHttpClient origin_client = *make_http_client(std::move(config));

  // A refuses a wrong token (403) ...
  fs::remove(agent_b_ / "pkg-cache" / kSharedHash);
  fetched = fetch_on_b(kSharedHash, "wrong-token-0123456789", origin.url("/a.pkg"), origin_client);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceOrigin);
  // ... and lacks a package it never fetched (404).
  fetched = fetch_on_b(kOriginHash, std::string(kToken), origin.url("/b.pkg"), origin_client);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceOrigin);
  EXPECT_EQ(test::read_text_file(fetched->file_path), kOriginOnly);
  EXPECT_EQ(origin.requests().size(), 2u);
}

}  // namespace
}  // namespace tarvexo::delivery
