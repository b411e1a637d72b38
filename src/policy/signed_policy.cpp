#include "policy/signed_policy.hpp"

#include <algorithm>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"
#include "trust/task_record.hpp"

namespace tarvexo::policy {
namespace {

template <class T>
void keep_first(std::vector<T>& list, std::size_t limit) {
  if (list.size() > limit)
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
}

}  // namespace

Result<SignedAgentPolicy> parse_signed_policy(std::string_view text) {
  return json::parse_as<SignedAgentPolicy>(text);
}

std::string signed_policy_file_text(const SignedAgentPolicy& envelope) {
  return json::write_pretty(envelope);
}

std::string policy_signature_text(std::string_view device_id, const SignedAgentPolicy& envelope) {
  // Nothing is trimmed, escaped or re-serialised: the portal signs these exact bytes.
  return join_text({kPolicySignaturePurpose, device_id, envelope.version,
                    std::to_string(envelope.exp), envelope.policy_json},
                   "|");
}

void cap_policy_lists(AgentPolicy& policy) {
  keep_first(policy.fim_paths, kMaxFimPaths);
  keep_first(policy.fim_registry_keys, kMaxFimRegistryKeys);
  keep_first(policy.fim_ignore, kMaxFimIgnore);
  keep_first(policy.fim_nodiff, kMaxFimNodiff);
  keep_first(policy.fim_restrict, kMaxFimRestrict);
  keep_first(policy.log_files, kMaxLogFiles);
  keep_first(policy.log_keywords, kMaxLogKeywords);
  keep_first(policy.log_commands, kMaxLogCommands);
  keep_first(policy.canary_dirs, kMaxCanaryDirs);
  keep_first(policy.extra_win_events, kMaxExtraWinEvents);
  keep_first(policy.yara_rules, kMaxYaraRules);
  keep_first(policy.custom_sca_checks, kMaxCustomScaChecks);
  policy.sigma_rules.keep_first(kMaxSigmaRules);
  keep_first(policy.local_active_responses, kMaxLocalActiveResponses);
  keep_first(policy.network_probes, kMaxNetworkProbes);
  keep_first(policy.metering_rules, kMaxMeteringRules);
  if (policy.dlp_policy) {
    keep_first(policy.dlp_policy->ai_domains, kMaxDlpAiDomains);
    keep_first(policy.dlp_policy->ai_allowed_tenants, kMaxDlpAiAllowedTenants);
  }
}

Result<AgentPolicy> check_policy_signature(std::span<const std::uint8_t, kEd25519PublicKeySize> key,
                                           std::string_view device_id,
                                           const SignedAgentPolicy& envelope, std::int64_t now) {
  if (now > trust::add_saturating(envelope.exp, kPolicyExpiryGraceSecs)) {
    return fail(std::string(kPolicyExpired));
  }
  if (!ed25519_public_key_valid(key)) return fail(std::string(kInvalidKey));

  auto signature_bytes = base64_decode(trim(envelope.sig), Base64Padding::required);
  if (!signature_bytes) return fail(std::string(kSignatureUndecodable));
  std::optional<Ed25519Signature> signature = ed25519_signature_from(*signature_bytes);
  if (!signature) return fail(std::string(kSignatureMalformed));
  // The span's extent is the key size, so the conversion always succeeds.
  const Ed25519PublicKey public_key = *ed25519_public_key_from(key);

  if (!ed25519_verify(public_key, policy_signature_text(device_id, envelope), *signature)) {
    return fail(ErrorKind::key_mismatch, std::string(kSignatureRefused));
  }

  auto policy = parse_agent_policy_json(envelope.policy_json);
  if (!policy) return fail(std::string(kPolicyUnreadable));
  if (policy->version.empty()) policy->version = envelope.version;
  cap_policy_lists(*policy);
  return policy;
}

Result<AgentPolicy> verify_signed_policy(std::span<const trust::TaskKeyringEntry> keyring,
                                         std::string_view device_id,
                                         const SignedAgentPolicy& envelope, std::int64_t now) {
  // An empty key id names no key; an empty ring is refused as such first.
  if (!keyring.empty() && envelope.kid && envelope.kid->empty()) {
    return fail(std::string(kPolicyKeyUnknown));
  }
  return trust::verify_with_keyring(
      keyring, envelope.kid, kNoPolicyKey, kPolicyKeyUnknown, kSignatureRefused,
      [&](const Ed25519PublicKey& key) { return check_policy_signature(key, device_id, envelope, now); });
}

}  // namespace tarvexo::policy
