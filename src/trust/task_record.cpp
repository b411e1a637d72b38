#include "trust/task_record.hpp"

#include <algorithm>
#include <string>

#include "foundation/encoding.hpp"
#include "foundation/text.hpp"

namespace tarvexo::trust {
namespace {

Result<std::optional<json::Value>> refuse(std::string_view reason) {
  return fail(std::string(reason));
}

bool expiry_too_far_ahead(std::int64_t exp, std::int64_t now) {
  return exp > add_saturating(now, kTaskMaxLifetimeSecs);
}

std::size_t utf8_sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// A character that must not appear in a relay address: Unicode white space, C0
// controls, DEL and the C1 controls.
bool is_blank_or_control(std::string_view character) {
  const auto lead = static_cast<std::uint8_t>(character[0]);
  if (lead < 0x20 || lead == 0x7F) return true;
  if (lead == 0xC2 && static_cast<std::uint8_t>(character[1]) <= 0x9F) return true;
  return trim(character).empty();
}

bool has_blank_or_control(std::string_view text) {
  if (!is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(static_cast<std::uint8_t>(text[i]));
    if (is_blank_or_control(text.substr(i, length))) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string task_canonical_text(std::string_view device_id, std::uint64_t id,
                                std::string_view kind, std::int64_t exp,
                                std::string_view payload_json) {
  return join_text({kTaskPurposeTag, device_id, std::to_string(id), kind, std::to_string(exp),
                    payload_json},
                   "|");
}

Result<std::optional<json::Value>> verify_task_signature(const Ed25519PublicKey& key,
                                                         std::string_view device_id,
                                                         const EnrollTask& task, std::int64_t now) {
  if (!task.payload_json || !task.exp || !task.sig) return refuse(kTaskUnsigned);
  if (task_expired(*task.exp, now)) return refuse(kTaskExpired);
  if (expiry_too_far_ahead(*task.exp, now)) return refuse(kTaskLifetimeInvalid);
  if (!ed25519_public_key_valid(key)) return refuse(kTaskKeyInvalid);

  std::optional<Bytes> signature_bytes = base64_decode(*task.sig, Base64Padding::required);
  if (!signature_bytes) return refuse(kTaskSignatureUndecodable);
  std::optional<Ed25519Signature> signature = ed25519_signature_from(*signature_bytes);
  if (!signature) return refuse(kTaskSignatureMalformed);

  const std::string text =
      task_canonical_text(device_id, task.id, task.kind, *task.exp, *task.payload_json);
  if (!ed25519_verify(key, text, *signature)) {
    return fail(ErrorKind::key_mismatch, std::string(kTaskSignatureMismatch));
  }

  auto payload = json::parse(*task.payload_json);
  if (!payload) return refuse(kTaskPayloadUnreadable);
  if (payload->is_object() && payload->empty()) return std::optional<json::Value>{};
  return std::optional<json::Value>(std::move(*payload));
}

bool is_valid_relay_url(std::string_view portal_base_url, std::string_view relay_url) {
  const std::string_view relay = trim(relay_url);
  if (relay.empty() || has_blank_or_control(relay)) return false;

  const bool plain_portal = trim(portal_base_url).starts_with("http://");
  if (!relay.starts_with("wss://") && !(plain_portal && relay.starts_with("ws://"))) {
    return false;
  }

  const std::string_view before_query = relay.substr(0, relay.find('?'));
  return before_query.size() > 6 && before_query.ends_with("/ws/pty");
}

}  // namespace tarvexo::trust
