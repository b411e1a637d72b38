#pragma once
// Records signed the way the portal and the update service sign them, with the test
// keys (support/test_keys.hpp) unless another seed is given:
//
//   auto task = test::signed_task("123456789", 42, "collect_inventory", "{}", now + 60);
//   test::sign_manifest(manifest);  // sig .. sig5 over the manifest as it stands

#include <cstdint>
#include <string>
#include <string_view>

#include "portal/manifest.hpp"
#include "portal/task_record.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::test {

// A task signed for the device; `kid` "t1" unless given.
portal::EnrollTask signed_task(std::string_view device_id, std::uint64_t id, std::string kind,
                               std::string payload_json, std::int64_t exp,
                               const Ed25519Seed& seed = test_task_seed(),
                               std::string kid = "t1");
// Signs a task whose `payload_json` and `exp` are set (re-signs after a change).
void sign_task(portal::EnrollTask& task, std::string_view device_id,
               const Ed25519Seed& seed = test_task_seed());

// An unsigned manifest with every field filled (short placeholder texts, two history
// entries, two task keys that are not real keys, two revoked ids).
portal::Manifest sample_manifest();

// Fills all five signatures of the manifest as it stands.
void sign_manifest(portal::Manifest& manifest, const Ed25519Seed& seed = test_update_seed());

}  // namespace tarvexo::test
