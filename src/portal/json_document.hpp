#pragma once
// Reading a whole JSON document whose only allowed surroundings are JSON white space
// (space, tab, line feed, carriage return). The shared reader skips a leading UTF-8
// byte-order mark; the signed task payloads, the replay store and the manifest do not
// allow one, so it is refused here before the shared reader sees the text.

#include <string_view>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::portal {

Result<json::Value> parse_json_document(std::string_view text);

// The same, read as a record (or any type the JSON codecs know).
template <class T>
Result<T> parse_json_document_as(std::string_view text) {
  auto value = parse_json_document(text);
  if (!value) return fail(std::move(value.error()));
  return json::read<T>(*value);
}

}  // namespace tarvexo::portal
