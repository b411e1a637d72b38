#include "trust/builtin_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "foundation/encoding.hpp"
#include "foundation/log.hpp"

namespace tarvexo::trust {
namespace {

// The build refuses a setting that is not the padded Base64 text of 32 bytes, so the
// fallback below only guards against a build that bypassed that check: an all-zero
// key is not a usable point, so nothing verifies against it.
Ed25519PublicKey decode_built_in(std::string_view text) {
  std::optional<Bytes> bytes = base64_decode(text, Base64Padding::required);
  std::optional<Ed25519PublicKey> key;
  if (bytes) key = ed25519_public_key_from(*bytes);
  if (!key) {
    log_error("tarvexo_core::enroll", "built-in public key is not a 32-byte Base64 text");
    return Ed25519PublicKey{};
  }
  return *key;
}

}  // namespace

std::span<const BuiltinTaskKey> builtin_task_key_table() {
  static const std::array<BuiltinTaskKey, 1> table{
      BuiltinTaskKey{kBuiltinTaskKeyId, decode_built_in(TARVEXO_TASK_KEY_T1)}};
  return table;
}

const Ed25519PublicKey& builtin_update_key() {
  static const Ed25519PublicKey key = decode_built_in(TARVEXO_UPDATE_KEY_U1);
  return key;
}

}  // namespace tarvexo::trust
