#pragma once
// The path check of files an operator names for the agent to manage or scan: an
// absolute path of this platform, short, without control characters, parent steps
// or symbolic links on it. It does not require the path to exist.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo {

inline constexpr std::size_t kMaxManagedPathChars = 260;

// The trimmed path, or the Turkish text of the first rule it breaks.
Result<std::string> validate_managed_file_path(std::string_view path);

}  // namespace tarvexo
