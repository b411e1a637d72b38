#pragma once
// The portal's side of a signed request, written independently of the agent: OpenSSL
// for SHA-256, Base64 and Ed25519, and the signed texts built here from the body's
// own "key" and "device_id". Tests and the fake portal use it to check what the
// agent sends.
//
//   auto check = test::verify_signed_post(body, headers);
//   ASSERT_TRUE(check.ok) << check.problem;

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_http_server.hpp"

namespace tarvexo::test {

// Headers as the test server records them; header_value() reads one.
using HeaderPairs = TestHeaders;

// Standard Base64 as OpenSSL decodes it; none for text that is not Base64.
std::optional<std::string> openssl_base64_decode(std::string_view text);
std::string openssl_sha256_hex(std::string_view bytes);
// Ed25519 verification by OpenSSL: a 32-byte public key, a 64-byte signature.
bool openssl_ed25519_verify(std::string_view public_key, std::string_view message,
                            std::string_view signature);

struct SignedPostCheck {
  bool ok = false;
  // What failed, for the test's message.
  std::string problem;
  // Whether the request carried the authentication items.
  bool is_signed = false;
  std::int64_t auth_ts = 0;
  // The public key text of `agent_pubkey`.
  std::string agent_pubkey;
};

// Checks a JSON POST as the portal would: the body is one JSON object; when it holds
// the authentication items, `agent_pubkey` is 43 characters of unpadded Base64 of a
// key, `auth_sig` verifies "tarvexo-enroll-v1|key|device_id|auth_ts", the body hash
// header is the SHA-256 of the exact body, and the v2 header verifies
// "tarvexo-enroll-v2|key|device_id|auth_ts|hash"; without them, neither header may
// be present.
SignedPostCheck verify_signed_post(std::string_view body, const HeaderPairs& headers);

// Checks a file-transfer request: with `X-Tarvexo-Agent-Pubkey`, the v1 signature in
// `X-Tarvexo-Auth-Sig` over the device key, device id and `X-Tarvexo-Auth-Ts`, and
// with a file hash the v2 signature over it, the body hash header equal to it and, for
// a request with a body (an upload), the hash equal to the body's SHA-256.
SignedPostCheck verify_transfer_request(std::string_view body, const HeaderPairs& headers);

}  // namespace tarvexo::test
