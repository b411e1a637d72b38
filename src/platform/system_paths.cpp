#include "platform/system_paths.hpp"

#include "platform/system_root.hpp"

namespace tarvexo::platform {

std::filesystem::path etc_tarvexo_dir() { return system_path("/etc/tarvexo"); }

std::filesystem::path var_lib_tarvexo_dir() { return system_path("/var/lib/tarvexo"); }

}  // namespace tarvexo::platform
