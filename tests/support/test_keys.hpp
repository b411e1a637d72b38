#pragma once
// Key pairs of the test builds and raw signing with them.
//
// The built-in task key `t1` and update key `u1` of a test build are the public
// halves of `test_task_seed()` and `test_update_seed()` (the build defaults, see
// src/portal/CMakeLists.txt), so any canonical text signed here verifies in the agent:
//
//   std::string sig = test::sign_with_task_key(policy_canonical_text);
//
// Signing whole records (tasks, manifests) is in support/signed_records.hpp.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "host/host_key.hpp"

namespace tarvexo::test {

// Private halves of the built-in test keys.
const Ed25519Seed& test_task_seed();
const Ed25519Seed& test_update_seed();

// A further key pair of its own for each label (the SHA-256 of the label as seed).
Ed25519Seed test_seed(std::string_view label);

// The machine key the tests sign requests with: built from `test_seed("host")`, one
// instance shared by every caller.
std::shared_ptr<const HostKey> test_host_key();

Ed25519PublicKey public_key_of(const Ed25519Seed& seed);
// Padded standard Base64 of the public key, the form of a manifest's task key.
std::string public_key_base64(const Ed25519Seed& seed);

// Padded standard Base64 of the Ed25519 signature over the text's bytes.
std::string sign_base64(const Ed25519Seed& seed, std::string_view text);
std::string sign_with_task_key(std::string_view text);
std::string sign_with_update_key(std::string_view text);

}  // namespace tarvexo::test
