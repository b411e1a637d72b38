#include "trust/manifest_verification.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/encoding.hpp"
#include "support/signed_records.hpp"

namespace tarvexo::trust {
namespace {

using trust::KeyEntry;
using trust::Release;

const Ed25519PublicKey& update_key() {
  static const Ed25519PublicKey key = test::public_key_of(test::test_update_seed());
  return key;
}

Manifest signed_sample() {
  Manifest m = test::sample_manifest();
  test::sign_manifest(m);
  return m;
}

TEST(UpdatePayloads, ChainedTexts) {
  const Manifest m = test::sample_manifest();
  const std::string p1 = "tarvexo-update-v1|1.4.2|setup.exe|s256|agent.msi|m256";
  const std::string p2 = "tarvexo-update-v2|" + p1 + "|1.1|7|1.3,a,b,c,d;1.2,e,f,g,h";
  const std::string p3 = "tarvexo-update-v3|" + p2 + "|quick.bin|q256";
  const std::string p4 = "tarvexo-update-v4|" + p3 + "|la|la256|lr|lr256|agent.pkg|p256";
  const std::string p5 = "tarvexo-update-v5|" + p4 + "|3|k1:K1=;k2:K2=|t1,old";
  EXPECT_EQ(trust::update_payload_v1(m), p1);
  EXPECT_EQ(trust::update_payload_v2(m), p2);
  EXPECT_EQ(trust::update_payload_v3(m), p3);
  EXPECT_EQ(trust::update_payload_v4(m), p4);
  EXPECT_EQ(trust::update_payload_v5(m), p5);
}

TEST(UpdatePayloads, EmptyListsAndZeroes) {
  Manifest m;
  m.rollout = 0;
  EXPECT_EQ(trust::update_payload_v2(m), "tarvexo-update-v2|tarvexo-update-v1|||||||0|");
  EXPECT_TRUE(trust::update_payload_v5(m).ends_with("||||||||0||"));
}

TEST(UpdateManifest, FullySignedManifestVerifiesUnchanged) {
  const Manifest m = signed_sample();
  auto verified = trust::verify_update_manifest(m, update_key());
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, m);
}

TEST(UpdateManifest, OnlyFirstSectionSignedClearsTheRest) {
  Manifest m = signed_sample();
  m.sig2.clear();
  m.sig3.clear();
  m.sig4.clear();
  m.sig5.clear();
  auto verified = trust::verify_update_manifest(m, update_key());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->version, "1.4.2");
  EXPECT_EQ(verified->notes, "not signed");
  EXPECT_EQ(verified->min_version, "");
  EXPECT_EQ(verified->rollout, 100);
  EXPECT_TRUE(verified->history.empty());
  EXPECT_EQ(verified->quick + verified->quick_sha256, "");
  EXPECT_EQ(verified->linux_amd64 + verified->linux_amd64_sha256 + verified->linux_arm64 +
                verified->linux_arm64_sha256 + verified->macos_pkg + verified->macos_pkg_sha256,
            "");
  EXPECT_EQ(verified->keyring_seq, 0u);
  EXPECT_TRUE(verified->task_keys.empty());
  EXPECT_TRUE(verified->revoked_task_kids.empty());
}

TEST(UpdateManifest, LaterSectionIsCheckedAgainstClearedEarlierOnes) {
  // The signer signed section 3 over a section 2 that was never signed: the P2 inside
  // P3 carries the cleared values, not the ones the record holds.
  Manifest m = test::sample_manifest();
  Manifest cleared = m;
  cleared.min_version.clear();
  cleared.rollout = 100;
  cleared.history.clear();
  m.sig = test::sign_with_update_key(trust::update_payload_v1(m));
  m.sig3 = test::sign_with_update_key(trust::update_payload_v3(cleared));
  auto verified = trust::verify_update_manifest(m, update_key());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->quick, "quick.bin");
  EXPECT_TRUE(verified->history.empty());

  // Signed over the values the record holds, the same signature does not verify.
  m.sig3 = test::sign_with_update_key(trust::update_payload_v3(m));
  EXPECT_FALSE(trust::verify_update_manifest(m, update_key()));
}

TEST(UpdateManifest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> mutate;
  };
  const Case cases[] = {
      {"empty sig", [](Manifest& m) { m.sig.clear(); }},
      {"wrong sig4 after good sections 1 to 3",
       [](Manifest& m) { m.sig4 = test::sign_with_update_key("something else"); }},
      {"signed field changed", [](Manifest& m) { m.macos_pkg_sha256 = "other"; }},
      {"revocation removed", [](Manifest& m) { m.revoked_task_kids.pop_back(); }},
      {"sequence number raised", [](Manifest& m) { m.keyring_seq += 1; }},
      {"signed by another key", [](Manifest& m) { test::sign_manifest(m, test::test_seed("x")); }},
      {"sig5 not Base64", [](Manifest& m) { m.sig5 = "!"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = signed_sample();
    c.mutate(m);
    EXPECT_FALSE(trust::verify_update_manifest(m, update_key()));
  }
}

TEST(UpdateManifest, NotesAreNotSigned) {
  Manifest m = signed_sample();
  m.notes = "changed";
  EXPECT_TRUE(trust::verify_update_manifest(m, update_key()));
}

TEST(UpdateManifest, StoredFormVerifiesAgainToTheSameRecord) {
  Manifest m = signed_sample();
  m.sig3.clear();
  auto verified = trust::verify_update_manifest(m, update_key());
  ASSERT_FALSE(verified);  // section 4 was signed over the uncleared section 3

  m = test::sample_manifest();
  m.quick.clear();
  m.quick_sha256.clear();
  test::sign_manifest(m);
  m.sig3.clear();
  verified = trust::verify_update_manifest(m, update_key());
  ASSERT_TRUE(verified);
  auto stored = trust::deserialize_manifest(trust::serialize_manifest_compact(*verified));
  ASSERT_TRUE(stored);
  auto again = trust::verify_update_manifest(*stored, update_key());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *verified);
}

TEST(Ed25519Base64, SignatureTextForms) {
  const std::string message = "message";
  const std::string good = test::sign_with_update_key(message);
  ASSERT_EQ(good.size(), 88u);
  std::string url_safe = good;
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  struct Case {
    std::string signature;
    bool valid;
    const char* why;
  };
  const Case cases[] = {
      {good, true, "padded standard Base64"},
      {good.substr(0, 86), false, "without padding"},
      {" " + good, false, "leading blank"},
      {good + "\n", false, "trailing newline"},
      {base64_encode(Bytes(63, 1), Base64Padding::required), false, "63 bytes"},
      {base64_encode(Bytes(65, 1), Base64Padding::required), false, "65 bytes"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trust::verify_ed25519_base64(message, c.signature, update_key()), c.valid);
  }
  ASSERT_NE(url_safe, good) << "pick a message whose signature holds + or /";
  EXPECT_FALSE(trust::verify_ed25519_base64(message, url_safe, update_key()));
  EXPECT_FALSE(trust::verify_ed25519_base64("other", good, update_key()));

  Ed25519PublicKey not_a_point{};
  not_a_point.fill(0xFF);
  EXPECT_FALSE(trust::verify_ed25519_base64(message, good, not_a_point));
}

// The signed texts join list items without escaping. A manifest whose items hold the
// separators could be re-split into other lists under the same signature; each case
// here builds such a re-split, shows that its text is the signed one, and expects
// the manifest refused.
TEST(UpdateManifest, ReSplitListsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> original;
    std::function<void(Manifest&)> re_split;
    std::string (*payload)(const Manifest&);
  };
  const Case cases[] = {
      {"revoked ids joined into one",
       [](Manifest& m) { m.revoked_task_kids = {"k1", "k2"}; },
       [](Manifest& m) { m.revoked_task_kids = {"k1,k2"}; }, trust::update_payload_v5},
      {"task keys joined into one pubkey",
       [](Manifest& m) { m.task_keys = {{"k1", "A="}, {"k2", "B="}}; },
       [](Manifest& m) { m.task_keys = {{"k1", "A=;k2:B="}}; }, trust::update_payload_v5},
      {"key id swallowing the key",
       [](Manifest& m) { m.task_keys = {{"k1", "A="}, {"k2", "B="}}; },
       [](Manifest& m) { m.task_keys = {{"k1:A=;k2", "B="}}; }, trust::update_payload_v5},
      {"history entries joined into one",
       [](Manifest& m) { m.history = {{"1.3", "a", "b", "c", "d"}, {"1.2", "e", "f", "g", "h"}}; },
       [](Manifest& m) { m.history = {{"1.3", "a", "b", "c", "d;1.2,e,f,g,h"}}; },
       trust::update_payload_v2},
      {"history fields shifted across entries",
       [](Manifest& m) { m.history = {{"1.3", "a", "b", "c", "d"}, {"1.2", "e", "f", "g", "h"}}; },
       [](Manifest& m) { m.history = {{"1.3,a", "b", "c", "d;1.2", "e,f,g,h"}}; },
       trust::update_payload_v2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest original = test::sample_manifest();
    c.original(original);
    test::sign_manifest(original);
    ASSERT_TRUE(trust::verify_update_manifest(original, update_key()));

    Manifest re_split = original;
    c.re_split(re_split);
    ASSERT_EQ(c.payload(re_split), c.payload(original)) << "the re-split must keep the text";
    EXPECT_FALSE(trust::verify_update_manifest(re_split, update_key()));
  }
}

TEST(UpdateManifest, SeparatorsInSignedValuesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> mutate;
  };
  const Case cases[] = {
      {"bar in version", [](Manifest& m) { m.version = "1.4|2"; }},
      {"bar in min_version", [](Manifest& m) { m.min_version = "1|1"; }},
      {"bar in quick", [](Manifest& m) { m.quick = "q|"; }},
      {"bar in macos_pkg", [](Manifest& m) { m.macos_pkg = "|agent.pkg"; }},
      {"comma in a history field", [](Manifest& m) { m.history[0].setup = "a,b"; }},
      {"semicolon in a history field", [](Manifest& m) { m.history[1].msi_sha256 = "h;"; }},
      {"bar in a history field", [](Manifest& m) { m.history[1].version = "1|2"; }},
      {"colon in a key id", [](Manifest& m) { m.task_keys[0].id = "k:1"; }},
      {"semicolon in a pubkey", [](Manifest& m) { m.task_keys[1].pubkey = "K2=;"; }},
      {"bar in a pubkey", [](Manifest& m) { m.task_keys[1].pubkey = "K2=|"; }},
      {"comma in a revoked id", [](Manifest& m) { m.revoked_task_kids[0] = "t1,t2"; }},
      {"bar in a revoked id", [](Manifest& m) { m.revoked_task_kids[0] = "t1|"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = test::sample_manifest();
    c.mutate(m);
    test::sign_manifest(m);  // a real signature over the ambiguous text
    EXPECT_FALSE(trust::verify_update_manifest(m, update_key()));
  }
}

TEST(UpdateManifest, SeparatorsElsewhereAreLeftAlone) {
  Manifest m = test::sample_manifest();
  m.version = "1,4;2";  // only "|" joins the top-level values
  m.macos_pkg = "agent;1,2.pkg";
  m.notes = "a|b;c,d:e";  // not signed
  m.task_keys[0].pubkey = "K,1=";  // "," separates only the revoked ids
  m.history[0].setup = "a:b";
  test::sign_manifest(m);
  EXPECT_TRUE(trust::verify_update_manifest(m, update_key()));
}

TEST(UpdateManifest, UnsignedSectionsAreClearedNotJudged) {
  Manifest m = test::sample_manifest();
  m.revoked_task_kids = {"k1,k2"};
  m.history = {{"1.3", "a,b", "c", "d", "e"}};
  m.sig = test::sign_with_update_key(trust::update_payload_v1(m));
  auto verified = trust::verify_update_manifest(m, update_key());
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->revoked_task_kids.empty());
  EXPECT_TRUE(verified->history.empty());
}

}  // namespace
}  // namespace tarvexo::trust
