#pragma once
// Records signed the way the update service signs them, with the test keys
// (support/test_keys.hpp) unless another seed is given:
//
//   test::sign_manifest(manifest);  // sig .. sig5 over the manifest as it stands

#include "portal/manifest.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::test {

// Fills all five signatures of the manifest as it stands.
void sign_manifest(portal::Manifest& manifest, const Ed25519Seed& seed = test_update_seed());

}  // namespace tarvexo::test
