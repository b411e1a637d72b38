#include "host/action_payload.hpp"

#include "foundation/text.hpp"

namespace tarvexo {

const json::Value* payload_value(const Payload& payload, std::string_view key) {
  if (!payload || !payload->is_object()) return nullptr;
  auto found = payload->find(key);
  return found == payload->end() ? nullptr : &*found;
}

std::optional<std::string> payload_string(const Payload& payload, std::string_view key) {
  const json::Value* value = payload_value(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

std::optional<std::string> payload_text(const Payload& payload, std::string_view key) {
  auto text = payload_string(payload, key);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// Values parsed from text hold non-negative integers as unsigned; values built in
// code may hold them as signed.
std::optional<std::uint64_t> count_value(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> payload_count(const Payload& payload, std::string_view key) {
  const json::Value* value = payload_value(payload, key);
  if (value == nullptr) return std::nullopt;
  return count_value(*value);
}

}  // namespace tarvexo
