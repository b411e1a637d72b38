#pragma once
// The task key ring: the ordered keys that verify signed tasks and signed policies.
// It starts from the built-in keys and is extended, rotated and pruned by the signed
// manifest that the self-updater stores as "task-keyring-manifest.json" in the state
// directory. The key part of that manifest is cached per state directory for the
// life of the process; the ring is rebuilt from the cache on every use.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto.hpp"
#include "host/directories.hpp"
#include "foundation/result.hpp"
#include "trust/manifest.hpp"

namespace tarvexo::trust {

inline constexpr std::string_view kTaskKeyringManifestFileName = "task-keyring-manifest.json";
// Manifest entries beyond this many are ignored, valid or not.
inline constexpr std::size_t kMaxManifestTaskKeys = 16;
inline constexpr std::size_t kMaxTaskKeyIdBytes = 32;
// A manifest is a few kilobytes; a file far larger is not one.
inline constexpr std::uint64_t kMaxTaskKeyringManifestBytes = 1 << 20;

struct TaskKeyringEntry {
  std::string id;
  Ed25519PublicKey key{};
  bool operator==(const TaskKeyringEntry&) const = default;
};

// No two entries share an id.
struct TaskKeyring {
  std::vector<TaskKeyringEntry> entries;
  bool operator==(const TaskKeyring&) const = default;
};

// Verifies with the key `kid` names, or without a key id with every key in ring order
// until one verifies. An empty ring is refused with `no_keys`, a key id the ring lacks
// with `unknown_key`. Only a refusal of kind ErrorKind::key_mismatch lets the next key
// try: any other refusal would be the same under every key. When no key verifies, the
// refusal is `mismatch`. `verify` answers a Result.
template <class Verify>
auto verify_with_keyring(std::span<const TaskKeyringEntry> ring, const std::optional<std::string>& kid,
                         std::string_view no_keys, std::string_view unknown_key,
                         std::string_view mismatch, Verify&& verify)
    -> decltype(verify(ring.front().key)) {
  if (ring.empty()) return fail(std::string(no_keys));
  if (kid) {
    auto named = std::ranges::find(ring, *kid, &TaskKeyringEntry::id);
    if (named == ring.end()) return fail(std::string(unknown_key));
    return verify(named->key);
  }
  for (const TaskKeyringEntry& entry : ring) {
    auto verified = verify(entry.key);
    if (verified || verified.error().kind != ErrorKind::key_mismatch) return verified;
  }
  return fail(ErrorKind::key_mismatch, std::string(mismatch));
}

// What a verified manifest contributes to the ring.
struct TaskKeyringRecord {
  std::vector<KeyEntry> task_keys;
  std::vector<std::string> revoked_task_kids;
  std::uint64_t keyring_seq = 0;
  bool operator==(const TaskKeyringRecord&) const = default;
};

// One state directory's place in the cache. `loaded` false: nothing has been read
// for that directory yet. `record` none: there is no usable manifest there.
struct TaskKeyringSlot {
  bool loaded = false;
  std::optional<TaskKeyringRecord> record;
};

// The key ring records by state directory. The process uses one
// (`process_task_keyring_cache`). Whoever holds the mutex may read and verify the
// manifest file and, through `store_task_keyring_manifest`, write it; no other lock is
// taken under it.
struct TaskKeyringCache {
  std::mutex mutex;
  std::map<std::filesystem::path, TaskKeyringSlot> by_directory;
};

TaskKeyringCache& process_task_keyring_cache();

// The slot of a state directory, created unloaded on first use. Call with the
// cache's mutex held; the reference stays valid while the cache lives.
TaskKeyringSlot& cached_task_keyring(TaskKeyringCache& cache,
                                     const std::filesystem::path& state_dir);

// The key part of a verified manifest.
TaskKeyringRecord keyring_from_manifest(const Manifest& manifest);

// Reads "task-keyring-manifest.json" of the state directory and verifies it with the
// update key. None when a path component is a link, the file is missing, unreadable
// or not a manifest, `sig5` is empty, or the signatures fail.
std::optional<TaskKeyringRecord> load_task_keyring_manifest(
    const std::filesystem::path& state_dir, const Ed25519PublicKey& update_key);

// Stores the verified manifest as "task-keyring-manifest.json" of the state directory
// and puts its key ring in the cache, unless the cached ring (read from the file first
// when the cache has not loaded it) has a higher sequence. Nothing is written through
// a link. Blocking; takes the cache's lock. Whether it was stored.
bool store_task_keyring_manifest(TaskKeyringCache& cache, const Manifest& verified,
                                 const std::filesystem::path& state_dir);

// The built-in entries in table order, without the revoked ids.
TaskKeyring builtin_task_keys(const std::set<std::string, std::less<>>& revoked);

// The ring of the built-in keys and a manifest's record: revoked ids dropped, the
// first 16 manifest entries with a well-formed id and key added or, when their id is
// already in the ring, put in place of that entry's key.
TaskKeyring assemble_task_keyring(const std::optional<TaskKeyringRecord>& record);

// The ring for a state directory, its manifest read through the cache (and verified
// with the built-in update key) on first use.
TaskKeyring load_task_keyring(TaskKeyringCache& cache, const std::filesystem::path& state_dir);

// The ring of the agent's state directory, through the process-wide cache. Blocking.
inline TaskKeyring load_task_keyring() {
  return load_task_keyring(process_task_keyring_cache(), agent_state_dir());
}

}  // namespace tarvexo::trust
