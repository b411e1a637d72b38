#include "portal/system_names.hpp"

#include <algorithm>
#include <array>

#include "foundation/text.hpp"
#include "platform/system_values.hpp"

namespace tarvexo::portal {
namespace {

struct OsNameRow {
  std::string_view prefix;
  std::string_view family;
  std::string_view name;
};

// Tried in order: "10.10" must come before "10.1".
constexpr std::array kOsNames{
    OsNameRow{"15", "macOS", "Sequoia"},        OsNameRow{"14", "macOS", "Sonoma"},
    OsNameRow{"13", "macOS", "Ventura"},        OsNameRow{"12", "macOS", "Monterey"},
    OsNameRow{"11", "macOS", "Big Sur"},        OsNameRow{"10.16", "macOS", "Big Sur"},
    OsNameRow{"10.15", "macOS", "Catalina"},    OsNameRow{"10.14", "macOS", "Mojave"},
    OsNameRow{"10.13", "macOS", "High Sierra"}, OsNameRow{"10.12", "macOS", "Sierra"},
    OsNameRow{"10.11", "OS X", "El Capitan"},   OsNameRow{"10.10", "OS X", "Yosemite"},
    OsNameRow{"10.9", "OS X", "Mavericks"},     OsNameRow{"10.8", "OS X", "Mountain Lion"},
    OsNameRow{"10.7", "Mac OS X", "Lion"},      OsNameRow{"10.6", "Mac OS X", "Snow Leopard"},
    OsNameRow{"10.5", "Mac OS X", "Leopard"},   OsNameRow{"10.4", "Mac OS X", "Tiger"},
    OsNameRow{"10.3", "Mac OS X", "Panther"},   OsNameRow{"10.2", "Mac OS X", "Jaguar"},
    OsNameRow{"10.1", "Mac OS X", "Puma"},      OsNameRow{"10.0", "Mac OS X", "Cheetah"},
};

constexpr std::string_view kDefaultOsName = "macOS";

std::string_view before_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

}  // namespace

std::string os_display_name(std::string_view version) {
  auto row = std::ranges::find_if(
      kOsNames, [&](const OsNameRow& r) { return version.starts_with(r.prefix); });
  std::string name = row == kOsNames.end()
                         ? std::string(kDefaultOsName) + " " + std::string(version)
                         : std::string(row->family) + " " + std::string(version) + " " +
                               std::string(row->name);
  return std::string(truncate_scalars(name, kMaxOsNameChars));
}

std::string os_name_from_system_value(const Result<std::string>& value) {
  if (!value || value->empty()) return std::string(kDefaultOsName);
  const std::string_view version = before_nul(*value);
  if (!is_valid_utf8(version)) return std::string(kDefaultOsName);
  return os_display_name(version);
}

std::string read_os_name() {
  return os_name_from_system_value(platform::read_system_value(kOsVersionValue));
}

}  // namespace tarvexo::portal
