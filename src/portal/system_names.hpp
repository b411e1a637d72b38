#pragma once
// The name the reports give this Mac's OS: its marketing name. The full report reads
// it through its services, and those services' default reads it here (the host name
// beside it from host/host_name).

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo::portal {

inline constexpr std::string_view kOsVersionValue = "kern.osproductversion";
inline constexpr std::size_t kMaxOsNameChars = 80;

// "{family} {version} {name}" by the first row of the naming table whose prefix
// begins the version ("14.5" gives "macOS 14.5 Sonoma"), "macOS {version}" when none
// does; cut to 80 characters.
std::string os_display_name(std::string_view version);

// The OS name from the system's product version value: cut at its first NUL; "macOS"
// when it could not be read, is empty or is not UTF-8.
std::string os_name_from_system_value(const Result<std::string>& value);
std::string read_os_name();

}  // namespace tarvexo::portal
