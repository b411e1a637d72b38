#pragma once
// The operator's file explorer: listing a directory, reading a file and deleting one,
// each refused for the system's critical paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/action_result.hpp"

namespace tarvexo::actions {

// Entries read from a directory; the rest are never looked at.
inline constexpr std::size_t kMaxListedEntries = 500;
inline constexpr std::size_t kMaxFileActionPathBytes = 260;
inline constexpr std::size_t kMaxReadPathBytes = 300;
// What a read answers of a longer file.
inline constexpr std::size_t kMaxReadBytes = 131072;
inline constexpr std::uint64_t kMaxDeleteBytes = 536870912;
inline constexpr std::size_t kDeleteChunkBytes = 65536;

// Each takes the payload's "path" string as it stands, or none.
ActionResult list_directory_action(const std::optional<std::string>& path);
ActionResult read_file_action(const std::optional<std::string>& path);
ActionResult delete_file_action(const std::optional<std::string>& path);

}  // namespace tarvexo::actions
