#pragma once
// Reading an action's payload. One set of rules for every action: an absent payload,
// one that is not an object, a missing key and a value of another JSON type all count
// as absent, so a body only says what it does when a value is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace tarvexo {

using Payload = std::optional<json::Value>;

// The value under `key` when the payload is an object that holds it.
const json::Value* payload_value(const Payload& payload, std::string_view key);

// A text field: the JSON string under `key`, trimmed of Unicode white space. Callers
// that want a value treat an empty result like an absent one.
std::optional<std::string> payload_text(const Payload& payload, std::string_view key);

// The JSON string under `key` as it stands.
std::optional<std::string> payload_string(const Payload& payload, std::string_view key);

// A count: a non-negative JSON integer without fraction or exponent.
std::optional<std::uint64_t> count_value(const json::Value& value);
std::optional<std::uint64_t> payload_count(const Payload& payload, std::string_view key);

}  // namespace tarvexo
