#pragma once
// Checking an update manifest against the update key. Five sections are signed over
// five chained texts, each beginning with its own purpose tag and the whole text of
// the section before:
//   P1 "tarvexo-update-v1|version|setup|setup_sha256|msi|msi_sha256"
//   P2 "tarvexo-update-v2|P1|min_version|rollout|H"   H: releases ";", fields ","
//   P3 "tarvexo-update-v3|P2|quick|quick_sha256"
//   P4 "tarvexo-update-v4|P3|linux_amd64|...|macos_pkg|macos_pkg_sha256"
//   P5 "tarvexo-update-v5|P4|keyring_seq|K|R"          K: keys ";", "id:pubkey"; R: ","
// Section 1 must be signed; a later section without its signature is cleared to the
// values of an absent key before the next text is built.
//
// The texts join values without escaping, so a value holding the separator of the
// text it is joined into could be split differently from the way it was signed (a
// revoked list ["k1","k2"] read back as ["k1,k2"] under the same signature). A signed
// section whose values hold such a separator is refused.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "trust/manifest.hpp"

namespace tarvexo::trust {

using trust::Manifest;

inline constexpr std::string_view kUpdatePurposeV1 = "tarvexo-update-v1";
inline constexpr std::string_view kUpdatePurposeV2 = "tarvexo-update-v2";
inline constexpr std::string_view kUpdatePurposeV3 = "tarvexo-update-v3";
inline constexpr std::string_view kUpdatePurposeV4 = "tarvexo-update-v4";
inline constexpr std::string_view kUpdatePurposeV5 = "tarvexo-update-v5";

// The canonical texts of the five sections, built from the fields as they stand.
std::string update_payload_v1(const Manifest& manifest);
std::string update_payload_v2(const Manifest& manifest);
std::string update_payload_v3(const Manifest& manifest);
std::string update_payload_v4(const Manifest& manifest);
std::string update_payload_v5(const Manifest& manifest);

// True only when the key is a usable Ed25519 point, the text is the padded standard
// Base64 of exactly 64 bytes and the signature verifies strictly over the message.
bool verify_ed25519_base64(std::string_view message, std::string_view signature_base64,
                           const Ed25519PublicKey& public_key);

// The manifest with the fields of its unsigned sections cleared, or nothing when a
// present signature fails, `sig` is empty, or a signed section is ambiguous.
std::optional<Manifest> verify_update_manifest(Manifest manifest,
                                               const Ed25519PublicKey& update_key);

}  // namespace tarvexo::trust
