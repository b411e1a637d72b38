#pragma once
// The signed manifest of the update service: the current release with its packages
// and history, and the extra task-signing keys of the task key ring. Five signatures
// cover five chained sections; the check lives with the updater
// (delivery/update/manifest_verification.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::trust {

// One earlier release, an element of `history`.
struct Release {
  std::string version;
  std::string setup;
  std::string setup_sha256;
  std::string msi;
  std::string msi_sha256;

  bool operator==(const Release&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::required("version", &Release::version),
                      json::required("setup", &Release::setup),
                      json::required("setup_sha256", &Release::setup_sha256),
                      json::required("msi", &Release::msi),
                      json::required("msi_sha256", &Release::msi_sha256)};
  }
};

// One task-signing key: its id and the Base64 text of its public key. The task key
// ring checks the form of both.
struct KeyEntry {
  std::string id;
  std::string pubkey;

  bool operator==(const KeyEntry&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &KeyEntry::id),
                      json::required("pubkey", &KeyEntry::pubkey)};
  }
};

inline constexpr std::uint8_t kDefaultRollout = 100;

// The record checks no value; an empty signature field means its section is unsigned.
struct Manifest {
  std::string version;
  std::string notes;
  std::string setup;
  std::string setup_sha256;
  std::string msi;
  std::string msi_sha256;
  std::string sig;
  std::string min_version;
  std::uint8_t rollout = kDefaultRollout;
  std::vector<Release> history;
  std::string sig2;
  std::string quick;
  std::string quick_sha256;
  std::string sig3;
  std::string linux_amd64;
  std::string linux_amd64_sha256;
  std::string linux_arm64;
  std::string linux_arm64_sha256;
  std::string macos_pkg;
  std::string macos_pkg_sha256;
  std::string sig4;
  std::uint64_t keyring_seq = 0;
  std::vector<KeyEntry> task_keys;
  std::vector<std::string> revoked_task_kids;
  std::string sig5;

  bool operator==(const Manifest&) const = default;

  // The array form must reach `msi_sha256` (six values): the first six fields apart
  // from `notes` are required, and `notes` can only be left off from the end.
  static constexpr auto json_fields() {
    return std::tuple{json::required("version", &Manifest::version),
                      json::optional("notes", &Manifest::notes),
                      json::required("setup", &Manifest::setup),
                      json::required("setup_sha256", &Manifest::setup_sha256),
                      json::required("msi", &Manifest::msi),
                      json::required("msi_sha256", &Manifest::msi_sha256),
                      json::optional("sig", &Manifest::sig),
                      json::optional("min_version", &Manifest::min_version),
                      json::optional("rollout", &Manifest::rollout),
                      json::optional("history", &Manifest::history),
                      json::optional("sig2", &Manifest::sig2),
                      json::optional("quick", &Manifest::quick),
                      json::optional("quick_sha256", &Manifest::quick_sha256),
                      json::optional("sig3", &Manifest::sig3),
                      json::optional("linux_amd64", &Manifest::linux_amd64),
                      json::optional("linux_amd64_sha256", &Manifest::linux_amd64_sha256),
                      json::optional("linux_arm64", &Manifest::linux_arm64),
                      json::optional("linux_arm64_sha256", &Manifest::linux_arm64_sha256),
                      json::optional("macos_pkg", &Manifest::macos_pkg),
                      json::optional("macos_pkg_sha256", &Manifest::macos_pkg_sha256),
                      json::optional("sig4", &Manifest::sig4),
                      json::optional("keyring_seq", &Manifest::keyring_seq),
                      json::optional("task_keys", &Manifest::task_keys),
                      json::optional("revoked_task_kids", &Manifest::revoked_task_kids),
                      json::optional("sig5", &Manifest::sig5)};
  }
};

// Reads a manifest from the bytes of one JSON document (object or array form); only
// JSON white space may surround it. A refusal carries the reader's message.
Result<Manifest> deserialize_manifest(std::string_view bytes);

// The stored form: one compact object with all 25 keys in declaration order, empty
// values included.
std::string serialize_manifest_compact(const Manifest& manifest);

}  // namespace tarvexo::trust
