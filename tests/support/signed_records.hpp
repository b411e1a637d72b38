#pragma once
// Records signed the way the portal and the update service sign them, with the test
// keys (support/test_keys.hpp) unless another seed is given:
//
//   auto task = test::signed_task("123456789", 42, "collect_inventory", "{}", now + 60);
//   test::sign_manifest(manifest);  // sig .. sig5 over the manifest as it stands
//   auto envelope = test::signed_policy("123456789", "v3", policy_text, now + 3600);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/signed_policy.hpp"
#include "trust/manifest.hpp"
#include "trust/task_record.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::test {

// A task signed for the device; `kid` "t1" unless given.
trust::EnrollTask signed_task(std::string_view device_id, std::uint64_t id, std::string kind,
                               std::string payload_json, std::int64_t exp,
                               const Ed25519Seed& seed = test_task_seed(),
                               std::string kid = "t1");
// Signs a task whose `payload_json` and `exp` are set (re-signs after a change).
void sign_task(trust::EnrollTask& task, std::string_view device_id,
               const Ed25519Seed& seed = test_task_seed());

// A policy envelope signed for the device the way the portal signs it, with the
// built-in task key `t1` unless another seed is given.
policy::SignedAgentPolicy signed_policy(std::string_view device_id, std::string version,
                                        std::string policy_json, std::int64_t exp,
                                        const Ed25519Seed& seed = test_task_seed(),
                                        std::optional<std::string> kid = "t1");

// An unsigned manifest with every field filled (short placeholder texts, two history
// entries, two task keys that are not real keys, two revoked ids).
trust::Manifest sample_manifest();

// Fills all five signatures of the manifest as it stands.
void sign_manifest(trust::Manifest& manifest, const Ed25519Seed& seed = test_update_seed());

}  // namespace tarvexo::test
