#include "trust/manifest.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/signed_records.hpp"

namespace tarvexo::trust {
namespace {

constexpr std::string_view kRequiredOnly =
    R"({"version":"","setup":"","setup_sha256":"","msi":"","msi_sha256":""})";

// The required keys followed by one more member.
std::string with_member(std::string_view member) {
  std::string text(kRequiredOnly);
  text.pop_back();
  return text + "," + std::string(member) + "}";
}

trust::Manifest full_manifest() {
  trust::Manifest m = test::sample_manifest();
  m.notes = "notes with \"quotes\", a back\\slash, a tab\t, a bell\x07 and ünicode";
  m.sig = "s1";
  m.sig2 = "s2";
  m.sig3 = "s3";
  m.sig4 = "s4";
  m.sig5 = "s5";
  m.keyring_seq = std::numeric_limits<std::uint64_t>::max();
  return m;
}

TEST(ManifestRecord, RequiredKeysAloneTakeTheDefaults) {
  auto m = trust::deserialize_manifest(kRequiredOnly);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, trust::Manifest{});
  EXPECT_EQ(m->rollout, 100);
  EXPECT_EQ(m->keyring_seq, 0u);
}

TEST(ManifestRecord, WrittenFormHoldsEveryKeyInOrder) {
  EXPECT_EQ(trust::serialize_manifest_compact(trust::Manifest{}),
            R"({"version":"","notes":"","setup":"","setup_sha256":"","msi":"","msi_sha256":"",)"
            R"("sig":"","min_version":"","rollout":100,"history":[],"sig2":"","quick":"",)"
            R"("quick_sha256":"","sig3":"","linux_amd64":"","linux_amd64_sha256":"",)"
            R"("linux_arm64":"","linux_arm64_sha256":"","macos_pkg":"","macos_pkg_sha256":"",)"
            R"("sig4":"","keyring_seq":0,"task_keys":[],"revoked_task_kids":[],"sig5":""})");
}

TEST(ManifestRecord, WrittenFormEscapesOnlyWhatJsonNeeds) {
  trust::Manifest m;
  m.notes = "\"\\/\b\f\n\r\t\x01\x1f\x7f é";
  const std::string text = trust::serialize_manifest_compact(m);
  EXPECT_NE(text.find(R"("notes":"\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f" R"( é")"),
            std::string::npos)
      << text;
}

TEST(ManifestRecord, WrittenFormReadsBackEqual) {
  const trust::Manifest m = full_manifest();
  const std::string text = trust::serialize_manifest_compact(m);
  EXPECT_NE(text.find(R"("history":[{"version":"1.3","setup":"a","setup_sha256":"b","msi":"c",)"
                      R"("msi_sha256":"d"},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("task_keys":[{"id":"k1","pubkey":"K1="},{"id":"k2","pubkey":"K2="}],)"
                      R"("revoked_task_kids":["t1","old"])"),
            std::string::npos);
  auto back = trust::deserialize_manifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(ManifestRecord, Accepted) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {with_member(R"("rollout":255)"), "rollout at its largest"},
      {with_member(R"("rollout":0)"), "rollout zero"},
      {with_member(R"("keyring_seq":18446744073709551615)"), "largest sequence number"},
      {with_member(R"("Version":"x")"), "a key in other letter case is unknown"},
      {with_member(R"("extra":{"a":[1,{"b":null}]})"), "unknown key with nested value"},
      {with_member(R"("task_keys":[{"id":"a","pubkey":"b","extra":1}])"),
       "extra key in a task key"},
      {with_member(R"("task_keys":[["a","b"]],"history":[["1","2","3","4","5"]])"),
       "elements in array form"},
      {R"(["1","n","s","sh","m","mh"])", "array of six"},
      {R"(["1","n","s","sh","m","mh","sig","mv",5,[],"","","","","","","","","","","",3,[],[],""])",
       "array of 25"},
      {" \t\r\n" + std::string(kRequiredOnly) + "\n\r\t ", "white space around the document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = trust::deserialize_manifest(c.text);
    EXPECT_TRUE(m) << m.error().message;
  }
}

TEST(ManifestRecord, ArrayFormFillsTheRestWithDefaults) {
  auto m = trust::deserialize_manifest(R"(["1","n","s","sh","m","mh","sig","mv",5])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->rollout, 5);
  EXPECT_EQ(m->min_version, "mv");
  EXPECT_EQ(m->keyring_seq, 0u);
  EXPECT_TRUE(m->sig5.empty());
}

TEST(ManifestRecord, Refused) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"{}", "empty object"},
      {R"({"version":"1","setup":"","setup_sha256":"","msi":""})", "missing msi_sha256"},
      {with_member(R"("rollout":256)"), "rollout above 255"},
      {with_member(R"("rollout":-1)"), "negative rollout"},
      {with_member(R"("rollout":50.0)"), "rollout with a decimal point"},
      {with_member(R"("rollout":5e1)"), "rollout with an exponent"},
      {with_member(R"("rollout":"50")"), "rollout as a string"},
      {with_member(R"("rollout":null)"), "null rollout"},
      {with_member(R"("keyring_seq":18446744073709551616)"), "sequence number beyond 64 bits"},
      {with_member(R"("keyring_seq":-1)"), "negative sequence number"},
      {with_member(R"("notes":null)"), "null notes"},
      {with_member(R"("history":null)"), "null history"},
      {with_member(R"("sig5":null)"), "null sig5"},
      {with_member(R"("notes":5)"), "number for a text"},
      {with_member(R"("sig2":"a","sig2":"a")"), "repeated key with equal values"},
      {with_member(R"("history":[{"version":"1","setup":"","setup_sha256":"","msi":""}])"),
       "history entry without msi_sha256"},
      {with_member(R"("history":[["1","2","3","4"]])"), "history entry of four"},
      {with_member(R"("history":[["1","2","3","4","5","6"]])"), "history entry of six"},
      {with_member(R"("task_keys":[{"id":"a"}])"), "task key without pubkey"},
      {with_member(R"("task_keys":[{"id":"a","pubkey":"b","id":"c"}])"),
       "task key with a repeated key"},
      {with_member(R"("task_keys":[["a"]])"), "task key of one"},
      {with_member(R"("task_keys":[null])"), "null task key"},
      {with_member(R"("task_keys":["a:b"])"), "task key as a string"},
      {with_member(R"("revoked_task_kids":[1])"), "number in revoked ids"},
      {R"(["1","n","s","sh","m"])", "array of five"},
      {R"(["1","n","s","sh","m","mh","","",100,[],"","","","","","","","","","","",0,[],[],"",""])",
       "array of 26"},
      {R"(["1",null,"s","sh","m","mh"])", "null notes in array form"},
      {std::string(kRequiredOnly) + " {}", "a second document"},
      {std::string(kRequiredOnly) + " x", "text after the document"},
      {std::string(kRequiredOnly) + "\f", "form feed after the document"},
      {"\xEF\xBB\xBF" + std::string(kRequiredOnly), "byte-order mark before the document"},
      {"\"manifest\"", "a string"},
      {"", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = trust::deserialize_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().message.empty());
  }
}

}  // namespace
}  // namespace tarvexo::trust
