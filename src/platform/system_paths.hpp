#pragma once
// The agent's fixed system directories. Each is formed with `system_path`, so tests
// that move the system root move these with it.

#include <filesystem>

namespace tarvexo::platform {

// "/etc/tarvexo": the machine settings, the private settings (unless the
// configuration directory is overridden) and the configuration directory's
// first candidate.
std::filesystem::path etc_tarvexo_dir();

// "/var/lib/tarvexo": the state directory's first candidate.
std::filesystem::path var_lib_tarvexo_dir();

}  // namespace tarvexo::platform
