#include "support/signed_records.hpp"

#include "delivery/update/manifest_verification.hpp"

namespace tarvexo::test {

portal::EnrollTask signed_task(std::string_view device_id, std::uint64_t id, std::string kind,
                               std::string payload_json, std::int64_t exp,
                               const Ed25519Seed& seed, std::string kid) {
  portal::EnrollTask task;
  task.id = id;
  task.kind = std::move(kind);
  task.payload_json = std::move(payload_json);
  task.exp = exp;
  task.kid = std::move(kid);
  sign_task(task, device_id, seed);
  return task;
}

void sign_task(portal::EnrollTask& task, std::string_view device_id, const Ed25519Seed& seed) {
  task.sig = sign_base64(seed, portal::task_canonical_text(device_id, task.id, task.kind,
                                                           task.exp.value(),
                                                           task.payload_json.value()));
}

void sign_manifest(portal::Manifest& manifest, const Ed25519Seed& seed) {
  namespace update = delivery::update;
  manifest.sig = sign_base64(seed, update::update_payload_v1(manifest));
  manifest.sig2 = sign_base64(seed, update::update_payload_v2(manifest));
  manifest.sig3 = sign_base64(seed, update::update_payload_v3(manifest));
  manifest.sig4 = sign_base64(seed, update::update_payload_v4(manifest));
  manifest.sig5 = sign_base64(seed, update::update_payload_v5(manifest));
}

}  // namespace tarvexo::test
