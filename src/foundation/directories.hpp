#pragma once
// The agent's directories. The environment is read again on every call.

#include <filesystem>

namespace tarvexo {

// The per-user directory (agent log, per-user config.json).
std::filesystem::path user_config_dir();
// The agent configuration directory (policy files, replay store, SIEM state and queue).
std::filesystem::path agent_config_dir();
// The agent state directory (task key ring manifest, update records).
std::filesystem::path agent_state_dir();
// Whether the directory can be used as the state directory.
bool dir_is_writable(const std::filesystem::path& dir);

}  // namespace tarvexo
