#include "support/test_keys.hpp"

#include <algorithm>
#include <stdexcept>

#include "foundation/encoding.hpp"

namespace tarvexo::test {
namespace {

Ed25519Seed seed_from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != kEd25519SeedSize) throw std::logic_error("bad test seed");
  Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

}  // namespace

const Ed25519Seed& test_task_seed() {
  static const Ed25519Seed seed =
      seed_from_hex("0921a02acf378ee5fe5924fb2cb741d5c538d6a884b8e1053382bf8a7abc6913");
  return seed;
}

const Ed25519Seed& test_update_seed() {
  static const Ed25519Seed seed =
      seed_from_hex("2844fda0bded8024e3b143eb4784e6f341c966fdbebb0b3af09bd17069f499df");
  return seed;
}

Ed25519Seed test_seed(std::string_view label) { return sha256_digest(label); }

std::shared_ptr<const HostKey> test_host_key() {
  static const auto key = std::make_shared<const HostKey>(HostKey::from_seed(test_seed("host")));
  return key;
}

Ed25519PublicKey public_key_of(const Ed25519Seed& seed) { return ed25519_public_key(seed); }

std::string public_key_base64(const Ed25519Seed& seed) {
  return base64_encode(ed25519_public_key(seed), Base64Padding::required);
}

std::string sign_base64(const Ed25519Seed& seed, std::string_view text) {
  return base64_encode(ed25519_sign(seed, text), Base64Padding::required);
}

std::string sign_with_task_key(std::string_view text) { return sign_base64(test_task_seed(), text); }

std::string sign_with_update_key(std::string_view text) {
  return sign_base64(test_update_seed(), text);
}

}  // namespace tarvexo::test
