#pragma once
// The agent's directories. The environment is read again on every call, and the
// directories are created (and probed) again on every call, so a change of either
// is seen at once. None of them fails: a directory that cannot be created is still
// returned, and the files in it then fail on their own.

#include <filesystem>
#include <string_view>

namespace tarvexo {

// Environment variables that steer the resolution. A variable set to the empty
// string counts as set.
inline constexpr std::string_view kConfigDirVariable = "TARVEXO_CONFIG_DIR";
inline constexpr std::string_view kStateDirVariable = "TARVEXO_STATE_DIR";

// The per-user directory (agent log, per-user config.json).
std::filesystem::path user_config_dir();
// The agent configuration directory (policy files, replay store, SIEM state and queue).
std::filesystem::path agent_config_dir();
// The agent state directory (task key ring manifest, update records).
std::filesystem::path agent_state_dir();
// Whether the directory can be used as the state directory.
bool dir_is_writable(const std::filesystem::path& dir);

// Whether TARVEXO_CONFIG_DIR is set (to any value, the empty string included);
// it also moves the private settings file into the per-user directory.
bool config_dir_overridden();

}  // namespace tarvexo
