#pragma once
// The operator's file explorer: listing a directory, reading a file and deleting one,
// each refused for the system's critical paths.

#include <optional>
#include <string>

#include "actions/action_result.hpp"

namespace tarvexo::actions {

// Each takes the payload's "path" string as it stands, or none.
ActionResult list_directory_action(const std::optional<std::string>& path);
ActionResult read_file_action(const std::optional<std::string>& path);
ActionResult delete_file_action(const std::optional<std::string>& path);

}  // namespace tarvexo::actions
