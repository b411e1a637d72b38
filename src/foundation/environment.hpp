#pragma once
// Reading the process environment.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarvexo {

// The variable's raw bytes, not trimmed (an empty value counts as set); none when
// it is not set.
inline std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tarvexo
