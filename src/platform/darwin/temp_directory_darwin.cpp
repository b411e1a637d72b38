#include <unistd.h>

#include <string>

#include "platform/temp_directory.hpp"

namespace tarvexo::platform::detail {

std::filesystem::path user_temp_directory() {
  std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
  if (size == 0) return {};
  std::string dir(size, '\0');
  if (::confstr(_CS_DARWIN_USER_TEMP_DIR, dir.data(), size) == 0) return {};
  dir.resize(size - 1);
  return dir;
}

}  // namespace tarvexo::platform::detail
