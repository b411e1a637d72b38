#include "trust/identity.hpp"

#include <algorithm>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::trust {
namespace {

bool is_enroll_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'); }

std::optional<std::string> read_machine_id(std::string_view absolute_path) {
  auto text = read_file_capped(platform::system_path(absolute_path), kMaxMachineIdFileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// "{purpose}|{key}|{device}|{timestamp}": the fields as they are, never escaped.
std::string signed_text_head(std::string_view purpose, std::string_view enroll_key,
                             std::string_view device_id, std::int64_t timestamp) {
  std::string text(purpose);
  text += '|';
  text += enroll_key;
  text += '|';
  text += device_id;
  text += '|';
  text += std::to_string(timestamp);
  return text;
}

std::string signature_text(const HostKey& host_key, std::string_view message) {
  return base64_encode(host_key.sign(message), Base64Padding::required);
}

}  // namespace

bool is_valid_enroll_key(std::string_view key) {
  return key.size() == kEnrollKeyLength && std::ranges::all_of(key, is_enroll_key_char);
}

std::optional<std::string> machine_fingerprint() {
  auto id = read_machine_id(kMachineIdPath);
  if (!id) id = read_machine_id(kDbusMachineIdPath);
  if (!id) return std::nullopt;
  const std::string normalised = ascii_lowercase(trim(*id));
  if (normalised.empty()) return std::nullopt;
  return sha256_hex(std::string(kMachineIdPurpose) + "|" + normalised);
}

std::string enroll_message(std::string_view enroll_key, std::string_view device_id,
                           std::int64_t timestamp) {
  return signed_text_head(kEnrollPurposeV1, enroll_key, device_id, timestamp);
}

std::string enroll_message_ext(std::string_view enroll_key, std::string_view device_id,
                               std::int64_t timestamp, std::string_view hash_text) {
  std::string text = signed_text_head(kEnrollPurposeV2, enroll_key, device_id, timestamp);
  text += '|';
  text += hash_text;
  return text;
}

std::string sign_enroll_message(const HostKey& host_key, std::string_view enroll_key,
                                std::string_view device_id, std::int64_t timestamp) {
  return signature_text(host_key, enroll_message(enroll_key, device_id, timestamp));
}

std::string sign_enroll_message_ext(const HostKey& host_key, std::string_view enroll_key,
                                    std::string_view device_id, std::int64_t timestamp,
                                    std::string_view hash_text) {
  return signature_text(host_key,
                        enroll_message_ext(enroll_key, device_id, timestamp, hash_text));
}

std::optional<std::int64_t> add_request_auth_fields(json::Value& body, const HostKey* host_key,
                                                    std::string_view enroll_key,
                                                    std::string_view device_id) {
  if (host_key == nullptr) return std::nullopt;
  return add_request_auth_fields_at(body, host_key, enroll_key, device_id, unix_time_now_secs());
}

std::optional<std::int64_t> add_request_auth_fields_at(json::Value& body, const HostKey* host_key,
                                                       std::string_view enroll_key,
                                                       std::string_view device_id,
                                                       std::int64_t timestamp) {
  // Only an object has top-level items; anything else is left as it is, unsigned.
  if (host_key == nullptr || !body.is_object()) return std::nullopt;
  body[std::string(kAgentPubkeyField)] = host_key->public_key_text();
  body[std::string(kAuthTsField)] = timestamp;
  body[std::string(kAuthSigField)] =
      sign_enroll_message(*host_key, enroll_key, device_id, timestamp);
  return timestamp;
}

}  // namespace tarvexo::trust
