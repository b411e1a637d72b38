#include "host/host_name.hpp"

#include "foundation/text.hpp"
#include "platform/system_values.hpp"

namespace tarvexo {

std::string host_name_from_system_value(const Result<std::string>& value, HostNameBytes bytes) {
  if (!value) return {};
  const std::string_view name = std::string_view(*value).substr(0, value->find('\0'));
  switch (bytes) {
    case HostNameBytes::lossy:
      return decode_utf8_lossy(name);
    case HostNameBytes::strict:
      break;
  }
  return is_valid_utf8(name) ? std::string(name) : std::string();
}

std::string read_kernel_host_name(HostNameBytes bytes) {
  return host_name_from_system_value(platform::read_system_value(kHostNameValue), bytes);
}

}  // namespace tarvexo
