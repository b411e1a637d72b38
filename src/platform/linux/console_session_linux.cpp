#include <system_error>

#include "platform/console_session.hpp"

namespace tarvexo::platform {

std::vector<std::string> console_owner_stat_arguments() { return {"-c", "%u:%U", "/dev/console"}; }

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace tarvexo::platform
