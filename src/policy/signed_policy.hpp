#pragma once
// The signed policy envelope and its verification. Nothing of a policy is used,
// stored or applied before its envelope has passed verify_signed_policy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "inventory/sca/custom_sca_rule.hpp"
#include "policy/agent_policy.hpp"
#include "trust/task_keyring.hpp"

namespace tarvexo::policy {

inline constexpr std::string_view kSignedPolicyFileName = "agent-policy-signed.json";
inline constexpr std::string_view kPolicySignaturePurpose = "tarvexo-policy-v1";
// An envelope is accepted until this many seconds after its `exp`.
inline constexpr std::int64_t kPolicyExpiryGraceSecs = 300;
// A stored envelope is a policy document and a few fields; anything far larger is
// not one.
inline constexpr std::uint64_t kMaxSignedPolicyFileBytes = 16 * 1024 * 1024;

// The refusals, in the order the checks run.
inline constexpr std::string_view kNoPolicyKey = "etkin politika doğrulama anahtarı yok";
inline constexpr std::string_view kPolicyKeyUnknown =
    "politika anahtarı geçersiz veya iptal edilmiş";
inline constexpr std::string_view kPolicyExpired = "politikanın süresi dolmuş";
inline constexpr std::string_view kInvalidKey = "geçersiz anahtar";
inline constexpr std::string_view kSignatureUndecodable = "imza çözülemedi";
inline constexpr std::string_view kSignatureMalformed = "imza biçimi geçersiz";
// A signature the key does not verify (of kind ErrorKind::key_mismatch: the next key
// of the ring may be tried).
inline constexpr std::string_view kSignatureRefused = "politika imzası doğrulanamadı";
inline constexpr std::string_view kPolicyUnreadable = "politika yükü çözülemedi";

struct SignedAgentPolicy {
  std::string version;
  std::string policy_json;
  std::int64_t exp = 0;
  std::string sig;
  std::optional<std::string> kid;

  static constexpr auto json_fields() {
    using S = SignedAgentPolicy;
    return std::tuple{json::required("version", &S::version),
                      json::required("policy_json", &S::policy_json),
                      json::required("exp", &S::exp), json::required("sig", &S::sig),
                      json::optional("kid", &S::kid)};
  }
  bool operator==(const SignedAgentPolicy&) const = default;
};

// The envelope from its JSON text (object, or array of four or five values).
Result<SignedAgentPolicy> parse_signed_policy(std::string_view text);

// The stored form of agent-policy-signed.json: the fields in declaration order as
// received, `kid` null when absent, two-space indent, no final line break.
std::string signed_policy_file_text(const SignedAgentPolicy& envelope);

// The text that is signed: "tarvexo-policy-v1|{device id}|{version}|{exp}|{policy_json}".
std::string policy_signature_text(std::string_view device_id, const SignedAgentPolicy& envelope);

// How many elements each list of a verified policy keeps (the rest are cut).
inline constexpr std::size_t kMaxFimPaths = 30;
inline constexpr std::size_t kMaxFimRegistryKeys = 20;
inline constexpr std::size_t kMaxFimIgnore = 30;
inline constexpr std::size_t kMaxFimNodiff = 30;
inline constexpr std::size_t kMaxFimRestrict = 30;
inline constexpr std::size_t kMaxLogFiles = 20;
inline constexpr std::size_t kMaxLogKeywords = 40;
inline constexpr std::size_t kMaxLogCommands = 10;
inline constexpr std::size_t kMaxCanaryDirs = 15;
inline constexpr std::size_t kMaxExtraWinEvents = 15;
inline constexpr std::size_t kMaxYaraRules = 30;
inline constexpr std::size_t kMaxCustomScaChecks = inventory::sca::kMaxCustomScaChecks;
inline constexpr std::size_t kMaxSigmaRules = 200;
inline constexpr std::size_t kMaxLocalActiveResponses = 15;
inline constexpr std::size_t kMaxNetworkProbes = 100;
inline constexpr std::size_t kMaxMeteringRules = 200;
inline constexpr std::size_t kMaxDlpAiDomains = 100;
inline constexpr std::size_t kMaxDlpAiAllowedTenants = 50;

// Cuts every capped list to its first elements.
void cap_policy_lists(AgentPolicy& policy);

// Runs the checks of one key: expiry, key, signature text, signature, payload; then
// fills in the version and caps the lists. The error is one of the texts above.
Result<AgentPolicy> check_policy_signature(std::span<const std::uint8_t, kEd25519PublicKeySize> key,
                                           std::string_view device_id,
                                           const SignedAgentPolicy& envelope, std::int64_t now);

// Chooses the key (the named `kid`, or each key of the ring in order) and returns the
// verified, capped policy or the refusal text.
Result<AgentPolicy> verify_signed_policy(std::span<const trust::TaskKeyringEntry> keyring,
                                         std::string_view device_id,
                                         const SignedAgentPolicy& envelope, std::int64_t now);

}  // namespace tarvexo::policy
