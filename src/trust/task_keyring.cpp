#include "trust/task_keyring.hpp"

#include <algorithm>

#include "trust/manifest_verification.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "trust/builtin_keys.hpp"
#include "trust/directory_key.hpp"

namespace tarvexo::trust {
namespace fs = std::filesystem;
namespace {

bool is_key_id_character(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

bool well_formed_key_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxTaskKeyIdBytes && std::ranges::all_of(id, is_key_id_character);
}

// The padded standard Base64 of a usable 32-byte Ed25519 key, blanks around it allowed.
std::optional<Ed25519PublicKey> decode_manifest_key(std::string_view text) {
  std::optional<Bytes> bytes = base64_decode(trim(text), Base64Padding::required);
  if (!bytes || !ed25519_public_key_valid(*bytes)) return std::nullopt;
  return ed25519_public_key_from(*bytes);
}

// Puts the key in place of the entry with the same id, keeping its position, or
// appends it.
void add_or_replace(TaskKeyring& ring, std::string_view id, const Ed25519PublicKey& key) {
  auto same_id = std::ranges::find(ring.entries, id, &TaskKeyringEntry::id);
  if (same_id != ring.entries.end()) {
    same_id->key = key;
  } else {
    ring.entries.push_back(TaskKeyringEntry{std::string(id), key});
  }
}

}  // namespace

TaskKeyringCache& process_task_keyring_cache() {
  static TaskKeyringCache cache;
  return cache;
}

TaskKeyringSlot& cached_task_keyring(TaskKeyringCache& cache, const fs::path& state_dir) {
  return cache.by_directory[directory_key(state_dir)];
}

TaskKeyringRecord keyring_from_manifest(const Manifest& manifest) {
  return TaskKeyringRecord{manifest.task_keys, manifest.revoked_task_kids, manifest.keyring_seq};
}

std::optional<TaskKeyringRecord> load_task_keyring_manifest(const fs::path& state_dir,
                                                            const Ed25519PublicKey& update_key) {
  const fs::path path = state_dir / kTaskKeyringManifestFileName;
  if (path_has_symlink_component(path)) return std::nullopt;
  auto text = read_file_capped(path, kMaxTaskKeyringManifestBytes);
  if (!text) return std::nullopt;
  auto manifest = deserialize_manifest(*text);
  // The fifth signature is the one that covers the keys; without it there is nothing
  // to take from the manifest.
  if (!manifest || manifest->sig5.empty()) return std::nullopt;
  auto verified = trust::verify_update_manifest(std::move(*manifest), update_key);
  if (!verified) return std::nullopt;
  return keyring_from_manifest(*verified);
}

bool store_task_keyring_manifest(TaskKeyringCache& cache, const Manifest& verified,
                                 const fs::path& state_dir) {
  std::lock_guard lock(cache.mutex);
  TaskKeyringSlot& slot = cached_task_keyring(cache, state_dir);
  if (!slot.loaded) {
    slot.record = load_task_keyring_manifest(state_dir, builtin_update_key());
    slot.loaded = true;
  }
  TaskKeyringRecord incoming = keyring_from_manifest(verified);
  if (slot.record && incoming.keyring_seq < slot.record->keyring_seq) return false;
  if (path_has_symlink_component(state_dir)) return false;
  const fs::path target = state_dir / kTaskKeyringManifestFileName;
  if (!write_file_atomic(target, serialize_manifest_compact(verified))) return false;
  slot.record = std::move(incoming);
  return true;
}

TaskKeyring builtin_task_keys(const std::set<std::string, std::less<>>& revoked) {
  TaskKeyring ring;
  for (const BuiltinTaskKey& builtin : builtin_task_key_table()) {
    if (revoked.contains(builtin.id)) continue;
    ring.entries.push_back(TaskKeyringEntry{std::string(builtin.id), builtin.key});
  }
  return ring;
}

TaskKeyring assemble_task_keyring(const std::optional<TaskKeyringRecord>& record) {
  std::set<std::string, std::less<>> revoked;
  if (record) revoked.insert(record->revoked_task_kids.begin(), record->revoked_task_kids.end());
  TaskKeyring ring = builtin_task_keys(revoked);
  if (!record) return ring;

  const std::size_t considered = std::min(record->task_keys.size(), kMaxManifestTaskKeys);
  for (std::size_t i = 0; i < considered; ++i) {
    const KeyEntry& entry = record->task_keys[i];
    if (!well_formed_key_id(entry.id) || revoked.contains(entry.id)) continue;
    std::optional<Ed25519PublicKey> key = decode_manifest_key(entry.pubkey);
    if (!key) continue;
    add_or_replace(ring, entry.id, *key);
  }
  return ring;
}

TaskKeyring load_task_keyring(TaskKeyringCache& cache, const fs::path& state_dir) {
  std::optional<TaskKeyringRecord> record;
  {
    std::lock_guard lock(cache.mutex);
    TaskKeyringSlot& slot = cached_task_keyring(cache, state_dir);
    if (!slot.loaded) {
      slot.record = load_task_keyring_manifest(state_dir, builtin_update_key());
      slot.loaded = true;
    }
    record = slot.record;
  }
  return assemble_task_keyring(record);
}

}  // namespace tarvexo::trust
