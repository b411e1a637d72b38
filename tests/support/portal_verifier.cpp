#include "support/portal_verifier.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvexo::test {
namespace {

SignedPostCheck problem(std::string text) {
  SignedPostCheck check;
  check.problem = std::move(text);
  return check;
}

std::string enroll_text(std::string_view version, const std::string& key,
                        const std::string& device, std::int64_t ts) {
  return "tarvexo-enroll-" + std::string(version) + "|" + key + "|" + device + "|" +
         std::to_string(ts);
}

bool verify_base64_signature(const std::string& public_key, const std::string& message,
                             std::string_view signature_text) {
  if (signature_text.size() != 88 || !signature_text.ends_with("==")) return false;
  auto signature = openssl_base64_decode(signature_text);
  return signature && openssl_ed25519_verify(public_key, message, *signature);
}

std::optional<std::string> decode_public_key(const std::string& text) {
  if (text.size() != 43 || text.find('=') != std::string::npos) return std::nullopt;
  auto key = openssl_base64_decode(text + "=");
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::optional<std::int64_t> read_timestamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const std::int64_t value = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> openssl_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

std::string openssl_sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

bool openssl_ed25519_verify(std::string_view public_key, std::string_view message,
                            std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

SignedPostCheck verify_signed_post(std::string_view body, const HeaderPairs& headers) {
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return problem("body is not an object");
  const auto body_hash = header_value(headers, "X-Tarvexo-Body-Sha256");
  const auto signature_v2 = header_value(headers, "X-Tarvexo-Auth-Sig-V2");
  const bool has_items = document.contains("agent_pubkey") || document.contains("auth_ts") ||
                         document.contains("auth_sig");
  if (!has_items) {
    if (body_hash || signature_v2) return problem("signature headers on an unsigned body");
    SignedPostCheck check;
    check.ok = true;
    return check;
  }
  if (!document["key"].is_string() || !document["device_id"].is_string()) {
    return problem("body lacks key or device_id");
  }
  if (!document["agent_pubkey"].is_string() || !document["auth_ts"].is_number_integer() ||
      !document["auth_sig"].is_string()) {
    return problem("authentication items of the wrong type");
  }
  const auto key = document["key"].get<std::string>();
  const auto device = document["device_id"].get<std::string>();
  const auto pubkey_text = document["agent_pubkey"].get<std::string>();
  const auto ts = document["auth_ts"].get<std::int64_t>();
  auto public_key = decode_public_key(pubkey_text);
  if (!public_key) return problem("agent_pubkey is not 43 characters of unpadded Base64 of a key");
  if (!verify_base64_signature(*public_key, enroll_text("v1", key, device, ts),
                               document["auth_sig"].get<std::string>())) {
    return problem("auth_sig does not verify");
  }
  if (!body_hash || *body_hash != openssl_sha256_hex(body)) {
    return problem("body hash header missing or wrong");
  }
  if (!signature_v2 ||
      !verify_base64_signature(*public_key, enroll_text("v2", key, device, ts) + "|" + *body_hash,
                               *signature_v2)) {
    return problem("v2 signature header missing or does not verify");
  }
  SignedPostCheck check;
  check.ok = true;
  check.is_signed = true;
  check.auth_ts = ts;
  check.agent_pubkey = pubkey_text;
  return check;
}

SignedPostCheck verify_transfer_request(std::string_view body, const HeaderPairs& headers) {
  const auto device_key = header_value(headers, "X-Tarvexo-Device-Key");
  const auto device_id = header_value(headers, "X-Tarvexo-Device-Id");
  if (!device_key || !device_id || !header_value(headers, "X-Tarvexo-Transfer-Token")) {
    return problem("transfer request lacks the device key, device id or token");
  }
  const auto file_hash = header_value(headers, "X-Tarvexo-File-Sha256");
  if (file_hash && !body.empty() && *file_hash != openssl_sha256_hex(body)) {
    return problem("file hash does not match the uploaded body");
  }
  const auto pubkey_text = header_value(headers, "X-Tarvexo-Agent-Pubkey");
  if (!pubkey_text) {
    SignedPostCheck check;
    check.ok = true;
    return check;
  }
  auto public_key = decode_public_key(*pubkey_text);
  if (!public_key) return problem("agent public key header does not decode");
  const auto ts_text = header_value(headers, "X-Tarvexo-Auth-Ts");
  const auto ts = ts_text ? read_timestamp(*ts_text) : std::nullopt;
  if (!ts) return problem("timestamp header missing or not a number");
  const auto signature = header_value(headers, "X-Tarvexo-Auth-Sig");
  if (!signature ||
      !verify_base64_signature(*public_key, enroll_text("v1", *device_key, *device_id, *ts),
                               *signature)) {
    return problem("transfer signature does not verify");
  }
  if (file_hash) {
    const auto body_hash = header_value(headers, "X-Tarvexo-Body-Sha256");
    const auto signature_v2 = header_value(headers, "X-Tarvexo-Auth-Sig-V2");
    if (body_hash != file_hash) return problem("body hash header differs from the file hash");
    if (!signature_v2 ||
        !verify_base64_signature(
            *public_key, enroll_text("v2", *device_key, *device_id, *ts) + "|" + *file_hash,
            *signature_v2)) {
      return problem("transfer v2 signature does not verify");
    }
  }
  SignedPostCheck check;
  check.ok = true;
  check.is_signed = true;
  check.auth_ts = *ts;
  check.agent_pubkey = *pubkey_text;
  return check;
}

}  // namespace tarvexo::test
