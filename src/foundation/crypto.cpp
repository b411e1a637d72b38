#include "foundation/crypto.hpp"

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

namespace tarvexo {
namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_encode(sha256_digest(bytes));
}

struct Sha256Hasher::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, out.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return out;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519PublicKey public_key{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key.data(), secret, seed.data());
  sodium_memzero(secret, sizeof secret);
  return public_key;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  ensure_sodium();
  Ed25519PublicKey public_key{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key.data(), secret, seed.data());
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret);
  sodium_memzero(secret, sizeof secret);
  return signature;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

namespace {

template <class Fixed>
std::optional<Fixed> fixed_bytes_from(std::span<const std::uint8_t> bytes) {
  Fixed out{};
  if (bytes.size() != out.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

std::optional<Ed25519Signature> ed25519_signature_from(std::span<const std::uint8_t> bytes) {
  return fixed_bytes_from<Ed25519Signature>(bytes);
}

std::optional<Ed25519PublicKey> ed25519_public_key_from(std::span<const std::uint8_t> bytes) {
  return fixed_bytes_from<Ed25519PublicKey>(bytes);
}

bool ed25519_public_key_valid(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  return bytes.size() == kEd25519PublicKeySize && crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void secure_wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace tarvexo
