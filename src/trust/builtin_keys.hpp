#pragma once
// The public keys built into the agent: the task-signing key `t1`, trusted by the
// task key ring without further checks, and the update key `u1`, the only key that
// verifies update manifests. Their values are build settings.

#include <span>
#include <string_view>

#include "foundation/crypto.hpp"

namespace tarvexo::trust {

inline constexpr std::string_view kBuiltinTaskKeyId = "t1";

struct BuiltinTaskKey {
  std::string_view id;
  Ed25519PublicKey key;
};

// The built-in task keys in table order.
std::span<const BuiltinTaskKey> builtin_task_key_table();

const Ed25519PublicKey& builtin_update_key();

}  // namespace tarvexo::trust
