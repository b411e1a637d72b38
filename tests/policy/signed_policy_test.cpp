#include "policy/signed_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/signed_records.hpp"

namespace tarvexo::policy {
namespace {

constexpr std::string_view kDevice = "482913057";
constexpr std::int64_t kNow = 1'750'000'000;

struct Signer {
  Ed25519Seed seed;
  std::string id;

  trust::TaskKeyringEntry entry() const { return {id, test::public_key_of(seed)}; }

  SignedAgentPolicy sign(std::string version, std::string policy_json,
                         std::int64_t exp = kNow + 3600,
                         std::optional<std::string> kid = std::nullopt) const {
    return test::signed_policy(kDevice, std::move(version), std::move(policy_json), exp, seed, std::move(kid));
  }
};

const Signer kPortal{test::test_seed("policy portal key"), "p1"};
const Signer kOther{test::test_seed("policy other key"), "p2"};

std::vector<trust::TaskKeyringEntry> ring(std::initializer_list<Signer> signers) {
  std::vector<trust::TaskKeyringEntry> entries;
  for (const auto& signer : signers) entries.push_back(signer.entry());
  return entries;
}

std::string error_of(const Result<AgentPolicy>& result) {
  return result ? std::string("(verified)") : result.error().message;
}

TEST(SignedPolicy, CanonicalText) {
  SignedAgentPolicy envelope{"v7", "{\"a\": 1}", -42, "", std::nullopt};
  EXPECT_EQ(policy_signature_text("123456789", envelope),
            "tarvexo-policy-v1|123456789|v7|-42|{\"a\": 1}");
}

// A fixed envelope signed outside this code base (`openssl pkeyutl -sign -rawin` with
// the test task key): any change to the canonical text or to the verification breaks it.
TEST(SignedPolicy, WorkedVector) {
  SignedAgentPolicy envelope{
      "2024.06", R"({"fim_paths":["/opt"]})", kNow + 60,
      "q90kztm4/xlz4O0vBVJ4ZkEbQ93a4B+eAa6T5Tqqbhcn7+TJGwYutm7N9G7ytmg+9Vbh2J25hCtvAQrioiyNCg==",
      "t1"};
  EXPECT_EQ(policy_signature_text(kDevice, envelope),
            R"(tarvexo-policy-v1|482913057|2024.06|1750000060|{"fim_paths":["/opt"]})");
  const std::vector<trust::TaskKeyringEntry> keys{{"t1", test::public_key_of(test::test_task_seed())}};
  auto policy = verify_signed_policy(keys, kDevice, envelope, kNow);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->fim_paths, std::vector<std::string>{"/opt"});

  envelope.exp += 1;
  EXPECT_FALSE(verify_signed_policy(keys, kDevice, envelope, kNow));
}

TEST(SignedPolicy, AGoodEnvelopeVerifies) {
  const auto envelope = kPortal.sign("2024.06", R"({"fim_paths":["/opt"]})", kNow + 60, "p1");
  auto policy = verify_signed_policy(ring({kPortal}), kDevice, envelope, kNow);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->fim_paths, std::vector<std::string>{"/opt"});
  EXPECT_EQ(policy->version, "2024.06") << "an empty document version takes the envelope's";

  auto own_version = verify_signed_policy(ring({kPortal}), kDevice,
                                          kPortal.sign("env", R"({"version":"doc"})"), kNow);
  ASSERT_TRUE(own_version);
  EXPECT_EQ(own_version->version, "doc");

  auto empty_array = verify_signed_policy(ring({kPortal}), kDevice, kPortal.sign("e", "[]"), kNow);
  ASSERT_TRUE(empty_array);
  AgentPolicy expected;
  expected.version = "e";
  EXPECT_EQ(*empty_array, expected);
}

// One mutation of a good envelope (or of its key ring) for each refusal text.
TEST(SignedPolicy, EachRefusal) {
  const auto good = kPortal.sign("v1", "{}");
  Ed25519PublicKey not_a_point;
  not_a_point.fill(0xff);
  ASSERT_FALSE(ed25519_public_key_valid(not_a_point));

  auto with = [&](auto change) {
    SignedAgentPolicy envelope = good;
    change(envelope);
    return envelope;
  };
  struct Case {
    std::string name;
    std::vector<trust::TaskKeyringEntry> keys;
    SignedAgentPolicy envelope;
    std::int64_t now;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"empty ring", {}, good, kNow, kNoPolicyKey},
      {"empty ring with kid", {}, with([](auto& e) { e.kid = "p1"; }), kNow, kNoPolicyKey},
      {"unknown kid", ring({kPortal}), with([](auto& e) { e.kid = "p9"; }), kNow,
       kPolicyKeyUnknown},
      {"empty kid", ring({kPortal}), with([](auto& e) { e.kid = ""; }), kNow, kPolicyKeyUnknown},
      {"expired", ring({kPortal}), good, good.exp + 301, kPolicyExpired},
      {"invalid key", {{"p1", not_a_point}}, good, kNow, kInvalidKey},
      {"sig not Base64", ring({kPortal}), with([](auto& e) { e.sig = "not*base64"; }), kNow,
       kSignatureUndecodable},
      {"sig without padding", ring({kPortal}), with([](auto& e) {
         e.sig.pop_back();
         e.sig.pop_back();
       }),
       kNow, kSignatureUndecodable},
      {"sig of 63 bytes", ring({kPortal}),
       with([](auto& e) { e.sig = base64_encode(Bytes(63, 1), Base64Padding::required); }), kNow,
       kSignatureMalformed},
      {"sig of 65 bytes", ring({kPortal}),
       with([](auto& e) { e.sig = base64_encode(Bytes(65, 1), Base64Padding::required); }), kNow,
       kSignatureMalformed},
      {"changed policy_json", ring({kPortal}), with([](auto& e) { e.policy_json = "{ }"; }), kNow,
       kSignatureRefused},
      {"changed version", ring({kPortal}), with([](auto& e) { e.version = "v2"; }), kNow,
       kSignatureRefused},
      {"changed exp", ring({kPortal}), with([](auto& e) { e.exp += 1; }), kNow, kSignatureRefused},
      {"other key", ring({kOther}), good, kNow, kSignatureRefused},
      {"null document", ring({kPortal}), kPortal.sign("v1", "null"), kNow, kPolicyUnreadable},
      {"number in fim_paths", ring({kPortal}), kPortal.sign("v1", R"({"fim_paths":[1]})"), kNow,
       kPolicyUnreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(verify_signed_policy(c.keys, kDevice, c.envelope, c.now)), c.expected)
        << c.name;
  }
  EXPECT_EQ(error_of(verify_signed_policy(ring({kPortal}), "999999999", good, kNow)),
            kSignatureRefused)
      << "another device id";
}

TEST(SignedPolicy, ExpiryBoundaries) {
  const auto envelope = kPortal.sign("v", "{}", kNow);
  EXPECT_TRUE(verify_signed_policy(ring({kPortal}), kDevice, envelope, kNow + 300));
  EXPECT_EQ(error_of(verify_signed_policy(ring({kPortal}), kDevice, envelope, kNow + 301)),
            kPolicyExpired);

  const auto forever = kPortal.sign("v", "{}", std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(verify_signed_policy(ring({kPortal}), kDevice, forever,
                                   std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(verify_signed_policy(ring({kPortal}), kDevice, kPortal.sign("v", "{}", -300), 0));
}

TEST(SignedPolicy, KeyChoice) {
  const auto unnamed = kPortal.sign("v", "{}");
  EXPECT_TRUE(verify_signed_policy(ring({kOther, kPortal}), kDevice, unnamed, kNow))
      << "without kid the second key may verify";

  auto named_wrong = unnamed;
  named_wrong.kid = "p2";
  EXPECT_EQ(error_of(verify_signed_policy(ring({kOther, kPortal}), kDevice, named_wrong, kNow)),
            kSignatureRefused)
      << "a named key is the only key tried";

  auto bad_sig = unnamed;
  bad_sig.sig = "%%%";
  EXPECT_EQ(error_of(verify_signed_policy(ring({kOther, kPortal}), kDevice, bad_sig, kNow)),
            kSignatureUndecodable);

  auto unreadable = kPortal.sign("v", "nope");
  EXPECT_EQ(error_of(verify_signed_policy(ring({kOther, kPortal}), kDevice, unreadable, kNow)),
            kPolicyUnreadable)
      << "the key that verified reports the payload";
}

TEST(SignedPolicy, SignatureTextIsTrimmed) {
  auto envelope = kPortal.sign("v", "{}");
  envelope.sig = "  " + envelope.sig + "\n";
  EXPECT_TRUE(verify_signed_policy(ring({kPortal}), kDevice, envelope, kNow));
}

std::string list_of(std::size_t count, const std::function<std::string(std::size_t)>& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + element(i);
  return out + "]";
}

std::string text_element(std::size_t i) { return "\"e" + std::to_string(i) + "\""; }

TEST(SignedPolicy, ListsAreCutAtTheirCaps) {
  struct List {
    const char* key;
    std::size_t cap;
    std::function<std::string(std::size_t)> element;
    std::function<std::size_t(const AgentPolicy&)> size;
  };
  const std::vector<List> lists = {
      {"fim_paths", kMaxFimPaths, text_element, [](auto& p) { return p.fim_paths.size(); }},
      {"fim_registry_keys", kMaxFimRegistryKeys, text_element,
       [](auto& p) { return p.fim_registry_keys.size(); }},
      {"fim_ignore", kMaxFimIgnore, text_element, [](auto& p) { return p.fim_ignore.size(); }},
      {"fim_nodiff", kMaxFimNodiff, text_element, [](auto& p) { return p.fim_nodiff.size(); }},
      {"fim_restrict", kMaxFimRestrict, text_element,
       [](auto& p) { return p.fim_restrict.size(); }},
      {"log_files", kMaxLogFiles, text_element, [](auto& p) { return p.log_files.size(); }},
      {"log_keywords", kMaxLogKeywords, text_element,
       [](auto& p) { return p.log_keywords.size(); }},
      {"log_commands", kMaxLogCommands,
       [](std::size_t i) { return "[\"c" + std::to_string(i) + "\",\"users\"]"; },
       [](auto& p) { return p.log_commands.size(); }},
      {"canary_dirs", kMaxCanaryDirs, text_element, [](auto& p) { return p.canary_dirs.size(); }},
      {"extra_win_events", kMaxExtraWinEvents,
       [](std::size_t) { return std::string("[\"Security\"]"); },
       [](auto& p) { return p.extra_win_events.size(); }},
      {"yara_rules", kMaxYaraRules, text_element, [](auto& p) { return p.yara_rules.size(); }},
      {"custom_sca_checks", kMaxCustomScaChecks,
       [](std::size_t) { return std::string("[\"id\",\"t\"]"); },
       [](auto& p) { return p.custom_sca_checks.size(); }},
      {"sigma_rules", kMaxSigmaRules, [](std::size_t i) { return std::to_string(i); },
       [](auto& p) { return p.sigma_rules.size(); }},
      {"local_active_responses", kMaxLocalActiveResponses,
       [](std::size_t) { return std::string("[\"r\",\"c\",1,60,\"block_ip\"]"); },
       [](auto& p) { return p.local_active_responses.size(); }},
      {"network_probes", kMaxNetworkProbes,
       [](std::size_t i) { return "{\"id\":" + std::to_string(i) + ",\"ip\":\"h\",\"protocol\":\"tcp\"}"; },
       [](auto& p) { return p.network_probes.size(); }},
      {"metering_rules", kMaxMeteringRules, text_element,
       [](auto& p) { return p.metering_rules.size(); }},
  };
  for (const auto& list : lists) {
    const std::string document =
        "{\"" + std::string(list.key) + "\":" + list_of(list.cap + 1, list.element) + "}";
    auto policy = verify_signed_policy(ring({kPortal}), kDevice, kPortal.sign("v", document), kNow);
    ASSERT_TRUE(policy) << list.key << ": " << policy.error().message;
    EXPECT_EQ(list.size(*policy), list.cap) << list.key;
  }

  auto first_kept = verify_signed_policy(
      ring({kPortal}), kDevice,
      kPortal.sign("v", "{\"fim_paths\":" + list_of(31, text_element) + "}"), kNow);
  ASSERT_TRUE(first_kept);
  EXPECT_EQ(first_kept->fim_paths.front(), "e0");
  EXPECT_EQ(first_kept->fim_paths.back(), "e29");

  const std::string dlp = "{\"dlp_policy\":{\"ai_domains\":" + list_of(101, text_element) +
                          ",\"ai_allowed_tenants\":" + list_of(51, text_element) +
                          ",\"custom_keywords\":" + list_of(300, text_element) +
                          "},\"asr_rules\":" + list_of(300, text_element) + ",\"honeypot_ports\":" +
                          list_of(300, [](std::size_t i) { return std::to_string(i); }) + "}";
  auto uncut = verify_signed_policy(ring({kPortal}), kDevice, kPortal.sign("v", dlp), kNow);
  ASSERT_TRUE(uncut) << uncut.error().message;
  EXPECT_EQ(uncut->dlp_policy->ai_domains.size(), kMaxDlpAiDomains);
  EXPECT_EQ(uncut->dlp_policy->ai_allowed_tenants.size(), kMaxDlpAiAllowedTenants);
  EXPECT_EQ(uncut->dlp_policy->custom_keywords.size(), 300u);
  EXPECT_EQ(uncut->asr_rules.size(), 300u);
  EXPECT_EQ(uncut->honeypot_ports.size(), 300u);
}

TEST(SignedPolicy, EnvelopeForms) {
  auto object =
      parse_signed_policy(R"({"sig":"s","exp":5,"policy_json":"{}","version":"v","x":[1]})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_FALSE(object->kid);
  auto null_kid =
      parse_signed_policy(R"({"version":"v","policy_json":"{}","exp":5,"sig":"s","kid":null})");
  ASSERT_TRUE(null_kid);
  EXPECT_EQ(*null_kid, *object);
  auto array = parse_signed_policy(R"(["v","{}",5,"s","k"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->kid, "k");
  EXPECT_TRUE(parse_signed_policy(R"(["v","{}",5,"s"])"));

  for (const char* text :
       {R"(["v","{}",5])", R"(["v","{}",5,"s","k",1])",
        R"({"version":"v","policy_json":"{}","exp":"5","sig":"s"})",
        R"({"version":"v","policy_json":"{}","exp":5.0,"sig":"s"})",
        R"({"version":"v","policy_json":"{}","exp":5e0,"sig":"s"})",
        R"({"version":"v","policy_json":"{}","exp":9223372036854775808,"sig":"s"})",
        R"({"version":"v","policy_json":"{}","sig":"s"})",
        R"({"version":"v","version":"w","policy_json":"{}","exp":5,"sig":"s"})",
        R"({"version":"v","policy_json":{},"exp":5,"sig":"s"})",
        R"({"version":"v","policy_json":"{}","exp":5,"sig":"s","kid":3})",
        R"({"version":"v","policy_json":"{}","exp":5,"sig":"s"} [])"}) {
    EXPECT_FALSE(parse_signed_policy(text)) << text;
  }
}

TEST(SignedPolicy, StoredForm) {
  SignedAgentPolicy envelope{"v1", "{\"a\": \"ü\"}\n", -5, "c2ln", std::nullopt};
  EXPECT_EQ(signed_policy_file_text(envelope),
            "{\n  \"version\": \"v1\",\n  \"policy_json\": \"{\\\"a\\\": \\\"ü\\\"}\\n\",\n"
            "  \"exp\": -5,\n  \"sig\": \"c2ln\",\n  \"kid\": null\n}");
  envelope.kid = "t1";
  auto back = parse_signed_policy(signed_policy_file_text(envelope));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, envelope);
}

}  // namespace
}  // namespace tarvexo::policy
