#include "support/signed_records.hpp"

#include "trust/manifest_verification.hpp"

namespace tarvexo::test {

trust::EnrollTask signed_task(std::string_view device_id, std::uint64_t id, std::string kind,
                               std::string payload_json, std::int64_t exp,
                               const Ed25519Seed& seed, std::string kid) {
  trust::EnrollTask task;
  task.id = id;
  task.kind = std::move(kind);
  task.payload_json = std::move(payload_json);
  task.exp = exp;
  task.kid = std::move(kid);
  sign_task(task, device_id, seed);
  return task;
}

void sign_task(trust::EnrollTask& task, std::string_view device_id, const Ed25519Seed& seed) {
  task.sig = sign_base64(seed, trust::task_canonical_text(device_id, task.id, task.kind,
                                                           task.exp.value(),
                                                           task.payload_json.value()));
}

policy::SignedAgentPolicy signed_policy(std::string_view device_id, std::string version,
                                        std::string policy_json, std::int64_t exp,
                                        const Ed25519Seed& seed, std::optional<std::string> kid) {
  policy::SignedAgentPolicy envelope{std::move(version), std::move(policy_json), exp, "",
                                     std::move(kid)};
  envelope.sig = sign_base64(seed, policy::policy_signature_text(device_id, envelope));
  return envelope;
}

trust::Manifest sample_manifest() {
  trust::Manifest m;
  m.version = "1.4.2";
  m.notes = "not signed";
  m.setup = "setup.exe";
  m.setup_sha256 = "s256";
  m.msi = "agent.msi";
  m.msi_sha256 = "m256";
  m.min_version = "1.1";
  m.rollout = 7;
  m.history = {{"1.3", "a", "b", "c", "d"}, {"1.2", "e", "f", "g", "h"}};
  m.quick = "quick.bin";
  m.quick_sha256 = "q256";
  m.linux_amd64 = "la";
  m.linux_amd64_sha256 = "la256";
  m.linux_arm64 = "lr";
  m.linux_arm64_sha256 = "lr256";
  m.macos_pkg = "agent.pkg";
  m.macos_pkg_sha256 = "p256";
  m.keyring_seq = 3;
  m.task_keys = {{"k1", "K1="}, {"k2", "K2="}};
  m.revoked_task_kids = {"t1", "old"};
  return m;
}

void sign_manifest(trust::Manifest& manifest, const Ed25519Seed& seed) {
  manifest.sig = sign_base64(seed, trust::update_payload_v1(manifest));
  manifest.sig2 = sign_base64(seed, trust::update_payload_v2(manifest));
  manifest.sig3 = sign_base64(seed, trust::update_payload_v3(manifest));
  manifest.sig4 = sign_base64(seed, trust::update_payload_v4(manifest));
  manifest.sig5 = sign_base64(seed, trust::update_payload_v5(manifest));
}

}  // namespace tarvexo::test
