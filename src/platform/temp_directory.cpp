#include "platform/temp_directory.hpp"

#include <cstdlib>

namespace tarvexo::platform {

std::filesystem::path temp_directory() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  if (auto user_dir = detail::user_temp_directory(); !user_dir.empty()) return user_dir;
  return "/tmp";
}

}  // namespace tarvexo::platform
