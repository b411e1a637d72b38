#include "foundation/crypto.hpp"

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher hasher;
  hasher.update(std::string_view("a"));
  hasher.update(std::string_view("bc"));
  EXPECT_EQ(hasher.finish(), sha256_digest(std::string_view("abc")));
}

// RFC 8032, test 1.
TEST(Ed25519, Rfc8032Vector) {
  auto seed_bytes = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Seed seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  auto pub = ed25519_public_key(seed);
  EXPECT_EQ(hex_encode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519_sign(seed, std::string_view(""));
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(pub, std::string_view(""), sig));
  EXPECT_FALSE(ed25519_verify(pub, std::string_view("x"), sig));
  EXPECT_TRUE(ed25519_public_key_valid(pub));
}

TEST(Ed25519, StrictVerificationRefusesMalleatedAndWeakInputs) {
  Ed25519Seed seed{};
  seed.fill(7);
  auto pub = ed25519_public_key(seed);
  auto sig = ed25519_sign(seed, std::string_view("m"));
  // S + L (the group order) verifies under a lax check; the strict one refuses it.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0x10};
  Ed25519Signature malleated = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pub, std::string_view("m"), malleated));
  // The identity point is of small order.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  EXPECT_FALSE(ed25519_public_key_valid(identity));
  Ed25519Signature zero{};
  EXPECT_FALSE(ed25519_verify(identity, std::string_view("m"), zero));
}

}  // namespace
}  // namespace tarvexo
