#include "support/signed_records.hpp"

#include "delivery/update/manifest_verification.hpp"

namespace tarvexo::test {

void sign_manifest(portal::Manifest& manifest, const Ed25519Seed& seed) {
  namespace update = delivery::update;
  manifest.sig = sign_base64(seed, update::update_payload_v1(manifest));
  manifest.sig2 = sign_base64(seed, update::update_payload_v2(manifest));
  manifest.sig3 = sign_base64(seed, update::update_payload_v3(manifest));
  manifest.sig4 = sign_base64(seed, update::update_payload_v4(manifest));
  manifest.sig5 = sign_base64(seed, update::update_payload_v5(manifest));
}

}  // namespace tarvexo::test
