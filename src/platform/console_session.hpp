#pragma once
// What the agent needs to reach the user at the console: who owns the console (as
// `stat` prints it) and where the agent's own executable lies, beside which the
// per-user card application may be installed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvexo::platform {

// The arguments after `stat` that print the owner of /dev/console as "uid:name".
std::vector<std::string> console_owner_stat_arguments();

// The running executable's path; none when the system does not tell.
std::optional<std::filesystem::path> own_executable_path();

}  // namespace tarvexo::platform
