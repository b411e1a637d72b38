#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "platform/system_values.hpp"

namespace tarvexo::platform {

Result<std::string> read_system_value(std::string_view name) {
  const std::string key(name);
  std::size_t size = 0;
  if (::sysctlbyname(key.c_str(), nullptr, &size, nullptr, 0) != 0) {
    return fail("no system value " + key);
  }
  std::string value(size, '\0');
  if (size > 0 && ::sysctlbyname(key.c_str(), value.data(), &size, nullptr, 0) != 0) {
    return fail("cannot read system value " + key);
  }
  value.resize(size);
  return value;
}

}  // namespace tarvexo::platform
