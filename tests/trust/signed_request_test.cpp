#include "trust/signed_request.hpp"

#include <gtest/gtest.h>

#include "trust/identity.hpp"
#include "support/portal_verifier.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::trust {
namespace {

const HostKey& signing_key() { return *test::test_host_key(); }

test::HeaderPairs pairs_of(const HttpHeaders& headers) {
  test::HeaderPairs out;
  for (const auto& header : headers) out.emplace_back(header.name, header.value);
  return out;
}

std::vector<std::string> names_of(const HttpHeaders& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.name);
  return names;
}

json::Value check_in_body() {
  return {{"key", "ABCDEFGHJKLMNPQRSTUV"}, {"device_id", "123456789"}, {"heartbeat", true}};
}

TEST(SignedPost, SignedBodyHashAndBothSignaturesVerify) {
  auto post = trust::prepare_signed_post(check_in_body(), &signing_key(), "ABCDEFGHJKLMNPQRSTUV", "123456789");
  ASSERT_TRUE(post) << post.error().message;
  ASSERT_TRUE(post->signed_at);
  EXPECT_EQ(names_of(post->headers),
            (std::vector<std::string>{"Content-Type", "X-Tarvexo-Body-Sha256",
                                      "X-Tarvexo-Auth-Sig-V2"}));
  EXPECT_EQ(post->headers[0].value, "application/json");

  auto check = test::verify_signed_post(post->body, pairs_of(post->headers));
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_TRUE(check.is_signed);
  EXPECT_EQ(check.auth_ts, *post->signed_at);

  // Compact, keys sorted, exactly the three items added.
  auto sent = json::parse(post->body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(post->body, json::dump_compact(*sent));
  json::Value without_items = *sent;
  for (auto key : {"agent_pubkey", "auth_ts", "auth_sig"}) EXPECT_EQ(without_items.erase(key), 1u);
  EXPECT_EQ(without_items, check_in_body());
}

TEST(SignedPost, WithoutHostKeyTheBodyGoesUnchangedWithContentTypeOnly) {
  auto post = trust::prepare_signed_post(check_in_body(), nullptr, "ABCDEFGHJKLMNPQRSTUV", "123456789");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->signed_at, std::nullopt);
  EXPECT_EQ(post->headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(post->body, json::dump_compact(check_in_body()));
  auto check = test::verify_signed_post(post->body, pairs_of(post->headers));
  EXPECT_TRUE(check.ok) << check.problem;
  EXPECT_FALSE(check.is_signed);
}

TEST(SignedPost, ABodySignedEarlierGetsFreshItems) {
  json::Value body = check_in_body();
  trust::add_request_auth_fields_at(body, &signing_key(), "ABCDEFGHJKLMNPQRSTUV", "123456789", 1000);
  auto post = trust::prepare_signed_post(body, &signing_key(), "ABCDEFGHJKLMNPQRSTUV", "123456789");
  ASSERT_TRUE(post);
  ASSERT_TRUE(post->signed_at);
  EXPECT_GT(*post->signed_at, 1000);
  auto check = test::verify_signed_post(post->body, pairs_of(post->headers));
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_EQ(check.auth_ts, *post->signed_at);
}

TEST(SignedPost, OnlyAnObjectIsSent) {
  EXPECT_FALSE(trust::prepare_signed_post(json::Value::array(), &signing_key(), "K", "D"));
  EXPECT_FALSE(trust::prepare_signed_post(json::Value("text"), nullptr, "K", "D"));
}

TEST(TransferHeaders, NineWithAHostKeyAndAFileHashInOrder) {
  HttpHeaders headers;
  const std::string hash(64, 'a');
  trust::add_transfer_auth_headers_at(headers, &signing_key(), "DEVKEY", "77", "tok", hash, 1'700'000'000);
  EXPECT_EQ(names_of(headers),
            (std::vector<std::string>{"X-Tarvexo-Device-Key", "X-Tarvexo-Device-Id",
                                      "X-Tarvexo-Transfer-Token", "X-Tarvexo-Agent-Pubkey",
                                      "X-Tarvexo-Auth-Ts", "X-Tarvexo-Auth-Sig",
                                      "X-Tarvexo-File-Sha256", "X-Tarvexo-Body-Sha256",
                                      "X-Tarvexo-Auth-Sig-V2"}));
  EXPECT_EQ(headers[0].value, "DEVKEY");
  EXPECT_EQ(headers[1].value, "77");
  EXPECT_EQ(headers[2].value, "tok");
  EXPECT_EQ(headers[3].value, signing_key().public_key_text());
  EXPECT_EQ(headers[4].value, "1700000000");
  EXPECT_EQ(headers[5].value, trust::sign_enroll_message(signing_key(), "DEVKEY", "77", 1'700'000'000));
  EXPECT_EQ(headers[6].value, hash);
  EXPECT_EQ(headers[7].value, hash);
  EXPECT_EQ(headers[8].value,
            trust::sign_enroll_message_ext(signing_key(), "DEVKEY", "77", 1'700'000'000, hash));
}

TEST(TransferHeaders, AnUploadVerifiesAsThePortalChecksIt) {
  const std::string file = "file content";
  HttpHeaders headers;
  trust::add_transfer_auth_headers(headers, &signing_key(), "DEVKEY", "77", "tok",
                            test::openssl_sha256_hex(file));
  auto check = test::verify_transfer_request(file, pairs_of(headers));
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_TRUE(check.is_signed);
  EXPECT_FALSE(test::verify_transfer_request("other content", pairs_of(headers)).ok);
  headers[1].value = "78";
  EXPECT_FALSE(test::verify_transfer_request(file, pairs_of(headers)).ok);
}

TEST(TransferHeaders, SixWithAHostKeyAndNoHash) {
  HttpHeaders headers;
  trust::add_transfer_auth_headers(headers, &signing_key(), "DEVKEY", "77", "tok", std::nullopt);
  EXPECT_EQ(names_of(headers),
            (std::vector<std::string>{"X-Tarvexo-Device-Key", "X-Tarvexo-Device-Id",
                                      "X-Tarvexo-Transfer-Token", "X-Tarvexo-Agent-Pubkey",
                                      "X-Tarvexo-Auth-Ts", "X-Tarvexo-Auth-Sig"}));
}

TEST(TransferHeaders, WithoutHostKeyOnlyTheFileHashIsAdded) {
  HttpHeaders headers;
  trust::add_transfer_auth_headers(headers, nullptr, "DEVKEY", "77", "tok", "abc");
  EXPECT_EQ(names_of(headers),
            (std::vector<std::string>{"X-Tarvexo-Device-Key", "X-Tarvexo-Device-Id",
                                      "X-Tarvexo-Transfer-Token", "X-Tarvexo-File-Sha256"}));
  headers.clear();
  trust::add_transfer_auth_headers(headers, nullptr, "DEVKEY", "77", "tok", std::nullopt);
  EXPECT_EQ(headers.size(), 3u);
}

}  // namespace
}  // namespace tarvexo::trust
