#pragma once
// A task from the portal and what makes it trusted: the signed record, its canonical
// text and the signature check, plus the check of a remote-shell relay address.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::trust {

// One signed task of the check-in reply. Only the signed parts are trusted: the
// `payload` copy is read with the record and never used.
struct EnrollTask {
  std::uint64_t id = 0;
  std::string kind;
  std::optional<json::Value> payload;
  std::optional<std::string> payload_json;
  std::optional<std::int64_t> exp;
  std::optional<std::string> sig;
  std::optional<std::string> kid;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &EnrollTask::id),
                      json::required("kind", &EnrollTask::kind),
                      json::omit_absent("payload", &EnrollTask::payload),
                      json::omit_absent("payload_json", &EnrollTask::payload_json),
                      json::omit_absent("exp", &EnrollTask::exp),
                      json::omit_absent("sig", &EnrollTask::sig),
                      json::omit_absent("kid", &EnrollTask::kid)};
  }
};

// A task stays acceptable this long after its expiry, and the replay store keeps its
// id as long.
inline constexpr std::int64_t kTaskExpiryGraceSecs = 300;
// How far ahead of now an expiry may lie: one day and the grace.
inline constexpr std::int64_t kTaskMaxLifetimeSecs = 86400 + kTaskExpiryGraceSecs;

inline constexpr std::string_view kTaskPurposeTag = "tarvexo-task-v1";

// The refusals of `verify_task_signature`, in the order the checks run. They are sent
// back to the portal as the task's result.
inline constexpr std::string_view kTaskUnsigned = "imzasız görev";
inline constexpr std::string_view kTaskExpired = "görevin süresi dolmuş";
inline constexpr std::string_view kTaskLifetimeInvalid = "görev geçerlilik süresi geçersiz";
inline constexpr std::string_view kTaskKeyInvalid = "geçersiz anahtar";
inline constexpr std::string_view kTaskSignatureUndecodable = "imza çözülemedi";
inline constexpr std::string_view kTaskSignatureMalformed = "imza biçimi geçersiz";
// The only refusal after which another key of the ring may be tried (of kind
// ErrorKind::key_mismatch).
inline constexpr std::string_view kTaskSignatureMismatch = "imza doğrulanamadı";
inline constexpr std::string_view kTaskPayloadUnreadable = "yük çözülemedi";

// `value + positive`, held at the largest signed 64-bit value instead of overflowing.
inline std::int64_t add_saturating(std::int64_t value, std::int64_t positive) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return value > kMax - positive ? kMax : value + positive;
}

// Whether a task (or a replay entry) with this expiry is past its grace at `now`.
inline bool task_expired(std::int64_t exp, std::int64_t now) {
  return add_saturating(exp, kTaskExpiryGraceSecs) < now;
}

// "tarvexo-task-v1|{device_id}|{id}|{kind}|{exp}|{payload_json}", the payload text
// exactly as received.
std::string task_canonical_text(std::string_view device_id, std::uint64_t id,
                                std::string_view kind, std::int64_t exp,
                                std::string_view payload_json);

// Checks the task against one key of the ring for this device at `now`. Gives the
// signed payload (none for an empty JSON object) or one of the refusals above.
Result<std::optional<json::Value>> verify_task_signature(const Ed25519PublicKey& key,
                                                         std::string_view device_id,
                                                         const EnrollTask& task, std::int64_t now);

// Whether a remote-shell relay address is acceptable for this portal: "wss://" (or
// "ws://" for a plain-HTTP portal), no blanks or control characters, and a path
// ending in "/ws/pty" before any query.
bool is_valid_relay_url(std::string_view portal_base_url, std::string_view relay_url);

}  // namespace tarvexo::trust
