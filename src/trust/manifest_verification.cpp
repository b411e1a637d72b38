#include "trust/manifest_verification.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <ranges>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"

namespace tarvexo::trust {
namespace {

using trust::KeyEntry;
using trust::Release;

// Separators of the texts, and the characters a value may not hold where it is
// joined into them (every enclosing text counts).
constexpr std::string_view kFieldSeparator = "|";
constexpr std::string_view kListSeparator = ";";
constexpr std::string_view kReleaseFieldSeparator = ",";
constexpr std::string_view kKeyFieldSeparator = ":";
constexpr std::string_view kRevokedSeparator = ",";

constexpr std::string_view kTopLevelForbidden = "|";
constexpr std::string_view kReleaseForbidden = "|;,";
constexpr std::string_view kKeyEntryForbidden = "|;:";
constexpr std::string_view kRevokedForbidden = "|,";

std::string history_text(const std::vector<Release>& history) {
  auto release_text = [](const Release& release) {
    return join_text({release.version, release.setup, release.setup_sha256, release.msi,
                      release.msi_sha256},
                     kReleaseFieldSeparator);
  };
  return join_text(history | std::views::transform(release_text), kListSeparator);
}

std::string task_keys_text(const std::vector<KeyEntry>& keys) {
  auto key_text = [](const KeyEntry& key) { return join_text({key.id, key.pubkey}, kKeyFieldSeparator); };
  return join_text(keys | std::views::transform(key_text), kListSeparator);
}

std::string revoked_text(const std::vector<std::string>& revoked) {
  return join_text(revoked, kRevokedSeparator);
}

bool holds_none(std::string_view forbidden, std::initializer_list<std::string_view> values) {
  return std::ranges::none_of(values, [forbidden](std::string_view value) {
    return value.find_first_of(forbidden) != std::string_view::npos;
  });
}

bool section1_unambiguous(const Manifest& m) {
  return holds_none(kTopLevelForbidden,
                    {m.version, m.setup, m.setup_sha256, m.msi, m.msi_sha256});
}

bool section2_unambiguous(const Manifest& m) {
  return holds_none(kTopLevelForbidden, {m.min_version}) &&
         std::ranges::all_of(m.history, [](const Release& r) {
           return holds_none(kReleaseForbidden,
                             {r.version, r.setup, r.setup_sha256, r.msi, r.msi_sha256});
         });
}

bool section3_unambiguous(const Manifest& m) {
  return holds_none(kTopLevelForbidden, {m.quick, m.quick_sha256});
}

bool section4_unambiguous(const Manifest& m) {
  return holds_none(kTopLevelForbidden,
                    {m.linux_amd64, m.linux_amd64_sha256, m.linux_arm64, m.linux_arm64_sha256,
                     m.macos_pkg, m.macos_pkg_sha256});
}

bool section5_unambiguous(const Manifest& m) {
  return std::ranges::all_of(m.task_keys,
                             [](const KeyEntry& k) {
                               return holds_none(kKeyEntryForbidden, {k.id, k.pubkey});
                             }) &&
         std::ranges::all_of(m.revoked_task_kids, [](const std::string& id) {
           return holds_none(kRevokedForbidden, {id});
         });
}

void clear_section2(Manifest& m) {
  m.min_version.clear();
  m.rollout = trust::kDefaultRollout;
  m.history.clear();
}

void clear_section3(Manifest& m) {
  m.quick.clear();
  m.quick_sha256.clear();
}

void clear_section4(Manifest& m) {
  for (std::string* field : {&m.linux_amd64, &m.linux_amd64_sha256, &m.linux_arm64,
                             &m.linux_arm64_sha256, &m.macos_pkg, &m.macos_pkg_sha256}) {
    field->clear();
  }
}

void clear_section5(Manifest& m) {
  m.keyring_seq = 0;
  m.task_keys.clear();
  m.revoked_task_kids.clear();
}

struct Section {
  std::string Manifest::*signature;
  std::string (*payload)(const Manifest&);
  bool (*unambiguous)(const Manifest&);
  void (*clear)(Manifest&);  // none: the section must be signed
};

constexpr std::array<Section, 5> kSections{{
    {&Manifest::sig, update_payload_v1, section1_unambiguous, nullptr},
    {&Manifest::sig2, update_payload_v2, section2_unambiguous, clear_section2},
    {&Manifest::sig3, update_payload_v3, section3_unambiguous, clear_section3},
    {&Manifest::sig4, update_payload_v4, section4_unambiguous, clear_section4},
    {&Manifest::sig5, update_payload_v5, section5_unambiguous, clear_section5},
}};

}  // namespace

std::string update_payload_v1(const Manifest& m) {
  return join_text({kUpdatePurposeV1, m.version, m.setup, m.setup_sha256, m.msi, m.msi_sha256},
                   kFieldSeparator);
}

std::string update_payload_v2(const Manifest& m) {
  return join_text({kUpdatePurposeV2, update_payload_v1(m), m.min_version,
                    std::to_string(static_cast<unsigned>(m.rollout)), history_text(m.history)},
                   kFieldSeparator);
}

std::string update_payload_v3(const Manifest& m) {
  return join_text({kUpdatePurposeV3, update_payload_v2(m), m.quick, m.quick_sha256},
                   kFieldSeparator);
}

std::string update_payload_v4(const Manifest& m) {
  return join_text({kUpdatePurposeV4, update_payload_v3(m), m.linux_amd64, m.linux_amd64_sha256,
                    m.linux_arm64, m.linux_arm64_sha256, m.macos_pkg, m.macos_pkg_sha256},
                   kFieldSeparator);
}

std::string update_payload_v5(const Manifest& m) {
  return join_text({kUpdatePurposeV5, update_payload_v4(m), std::to_string(m.keyring_seq),
                    task_keys_text(m.task_keys), revoked_text(m.revoked_task_kids)},
                   kFieldSeparator);
}

bool verify_ed25519_base64(std::string_view message, std::string_view signature_base64,
                           const Ed25519PublicKey& public_key) {
  if (!ed25519_public_key_valid(public_key)) return false;
  std::optional<Bytes> bytes = base64_decode(signature_base64, Base64Padding::required);
  if (!bytes) return false;
  std::optional<Ed25519Signature> signature = ed25519_signature_from(*bytes);
  if (!signature) return false;
  return ed25519_verify(public_key, message, *signature);
}

std::optional<Manifest> verify_update_manifest(Manifest manifest,
                                               const Ed25519PublicKey& update_key) {
  for (const Section& section : kSections) {
    const std::string& signature = manifest.*section.signature;
    if (signature.empty()) {
      if (section.clear == nullptr) return std::nullopt;
      section.clear(manifest);
      continue;
    }
    if (!section.unambiguous(manifest)) return std::nullopt;
    if (!verify_ed25519_base64(section.payload(manifest), signature, update_key)) {
      return std::nullopt;
    }
  }
  return manifest;
}

}  // namespace tarvexo::trust
