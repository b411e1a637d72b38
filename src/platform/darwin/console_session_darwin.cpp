#include <cstdint>
#include <mach-o/dyld.h>

#include "platform/console_session.hpp"

namespace tarvexo::platform {

std::vector<std::string> console_owner_stat_arguments() { return {"-f", "%u:%Su", "/dev/console"}; }

std::optional<std::filesystem::path> own_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  return std::filesystem::path(buffer);
}

}  // namespace tarvexo::platform
