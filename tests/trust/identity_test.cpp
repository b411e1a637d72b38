#include "trust/identity.hpp"

#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "support/portal_verifier.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::trust {
namespace {

const HostKey& host_key() { return *test::test_host_key(); }

std::string raw_public_key() {
  const auto& key = host_key().public_key();
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

TEST(EnrollKey, Form) {
  struct Case {
    std::string_view key;
    bool valid;
  };
  const Case cases[] = {
      {"ABCDEFGHJKLMNPQRSTUV", true},
      {"23456789ABCDEFGHXYZ2", true},
      {"ABCDEFGHJKLMNPQRSTU", false},    // 19
      {"ABCDEFGHJKLMNPQRSTUVW", false},  // 21
      {"ABCDEFGHJKLMNPQRSTUv", false},   // lower case
      {"ABCDEFGHJKLMNPQRSTU0", false},   // digit 0
      {"ABCDEFGHJKLMNPQRSTU1", false},   // digit 1
      {"ABCDEFGHJKLMNPQRST\xC3\x9C", false},  // non-ASCII, 20 bytes
      {"ABCDEFGHJKLMNPQRST U", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trust::is_valid_enroll_key(c.key), c.valid) << c.key;
}

class MachineFingerprintTest : public ::testing::Test {
 protected:
  std::filesystem::path etc_id() const { return root_.path() / "etc/machine-id"; }
  std::filesystem::path dbus_id() const { return root_.path() / "var/lib/dbus/machine-id"; }
  test::TempSystemRoot root_;
};

TEST_F(MachineFingerprintTest, HashOfTheTaggedTrimmedLowerCaseId) {
  test::write_text_file(etc_id(), "  0123ABCDEF4567\n");
  auto fingerprint = trust::machine_fingerprint();
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, test::openssl_sha256_hex("tarvexo-mid-v1|0123abcdef4567"));
  test::write_text_file(etc_id(), "0123abcdef4567");
  EXPECT_EQ(trust::machine_fingerprint(), fingerprint);
}

TEST_F(MachineFingerprintTest, FallsBackToTheDbusIdWhenTheFirstCannotBeRead) {
  test::write_text_file(dbus_id(), "feedface\n");
  EXPECT_EQ(trust::machine_fingerprint(), test::openssl_sha256_hex("tarvexo-mid-v1|feedface"));
}

TEST_F(MachineFingerprintTest, NoneWithoutAnId) {
  EXPECT_EQ(trust::machine_fingerprint(), std::nullopt);
  // A file of white space is read, and gives no id; the second file is not consulted.
  test::write_text_file(etc_id(), " \n\t");
  test::write_text_file(dbus_id(), "feedface\n");
  EXPECT_EQ(trust::machine_fingerprint(), std::nullopt);
}

TEST(EnrollMessages, FieldsInsertedAsTheyAre) {
  EXPECT_EQ(trust::enroll_message("KEY", "dev|ice", 1'700'000'000),
            "tarvexo-enroll-v1|KEY|dev|ice|1700000000");
  EXPECT_EQ(trust::enroll_message_ext("KEY", "7", 0, "abc"), "tarvexo-enroll-v2|KEY|7|0|abc");
  EXPECT_EQ(trust::enroll_message("K", "D", -3), "tarvexo-enroll-v1|K|D|-3");
}

TEST(EnrollMessages, SignaturesVerifyIndependently) {
  const std::string v1 = trust::sign_enroll_message(host_key(), "KEY", "42", 1234);
  ASSERT_EQ(v1.size(), 88u);
  EXPECT_TRUE(v1.ends_with("=="));
  auto raw = test::openssl_base64_decode(v1);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(test::openssl_ed25519_verify(raw_public_key(), "tarvexo-enroll-v1|KEY|42|1234", *raw));

  const std::string v2 = trust::sign_enroll_message_ext(host_key(), "KEY", "42", 1234, "hash");
  raw = test::openssl_base64_decode(v2);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(
      test::openssl_ed25519_verify(raw_public_key(), "tarvexo-enroll-v2|KEY|42|1234|hash", *raw));
  EXPECT_FALSE(
      test::openssl_ed25519_verify(raw_public_key(), "tarvexo-enroll-v2|KEY|42|1235|hash", *raw));
}

TEST(RequestAuthFields, AddsExactlyTheThreeItems) {
  json::Value body = {{"key", "KEY"}, {"device_id", "42"}, {"heartbeat", true}};
  auto ts = trust::add_request_auth_fields(body, &host_key(), "KEY", "42");
  ASSERT_TRUE(ts);
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body["auth_ts"], *ts);
  const auto pubkey = body["agent_pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 43u);
  EXPECT_EQ(pubkey.find('='), std::string::npos);
  EXPECT_EQ(pubkey, host_key().public_key_text());
  EXPECT_EQ(body["auth_sig"], trust::sign_enroll_message(host_key(), "KEY", "42", *ts));
}

TEST(RequestAuthFields, WithoutHostKeyNothingChanges) {
  json::Value body = {{"key", "KEY"}};
  const json::Value before = body;
  EXPECT_EQ(trust::add_request_auth_fields(body, nullptr, "KEY", "42"), std::nullopt);
  EXPECT_EQ(body, before);
}

TEST(RequestAuthFields, EarlierItemsAreReplaced) {
  json::Value body = {{"agent_pubkey", "old"}, {"auth_ts", 5}, {"auth_sig", "old"}};
  auto ts = trust::add_request_auth_fields_at(body, &host_key(), "KEY", "42", 0);
  EXPECT_EQ(ts, 0);
  EXPECT_EQ(body["auth_ts"], 0);
  EXPECT_EQ(body["agent_pubkey"], host_key().public_key_text());
  EXPECT_EQ(body["auth_sig"], trust::sign_enroll_message(host_key(), "KEY", "42", 0));
}

TEST(RequestAuthFields, ANonObjectBodyIsLeftUnsigned) {
  json::Value body = json::Value::array();
  EXPECT_EQ(trust::add_request_auth_fields(body, &host_key(), "KEY", "42"), std::nullopt);
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace tarvexo::trust
