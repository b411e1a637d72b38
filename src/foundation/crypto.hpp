#pragma once
// SHA-256 (OpenSSL) and Ed25519 (libsodium, strict verification).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/encoding.hpp"

namespace tarvexo {

using Sha256 = std::array<std::uint8_t, 32>;

// The 32 raw bytes of the SHA-256 digest.
Sha256 sha256_digest(std::span<const std::uint8_t> bytes);
inline Sha256 sha256_digest(std::string_view text) { return sha256_digest(as_bytes(text)); }

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update(as_bytes(text)); }
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedSize>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
inline Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  return ed25519_sign(seed, as_bytes(message));
}

// Strict verification: a non-canonical S, a non-canonical or small-order key or R
// are refused.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);
inline bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                           const Ed25519Signature& signature) {
  return ed25519_verify(key, as_bytes(message), signature);
}

// The bytes as a fixed-size signature or public key; empty when the size is not
// exactly that of one. Nothing is said about whether the key is usable.
std::optional<Ed25519Signature> ed25519_signature_from(std::span<const std::uint8_t> bytes);
std::optional<Ed25519PublicKey> ed25519_public_key_from(std::span<const std::uint8_t> bytes);

// Whether 32 bytes are a usable Ed25519 public key (a canonical point of the main
// subgroup that is not of small order).
bool ed25519_public_key_valid(std::span<const std::uint8_t> bytes);

// Fills the buffer from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites memory that held a secret in a way the compiler keeps.
void secure_wipe(std::span<std::uint8_t> bytes);
// The same for a text that held a secret (for example a key in Base64); its length
// is kept, its characters become zero bytes.
inline void secure_wipe(std::string& text) {
  secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarvexo
