#pragma once
// The kernel's named text values ("kern.hostname", "kern.osproductversion",
// "kern.osrelease"), as the system's sysctl interface gives them.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// The value's bytes exactly as read, a terminating NUL included where the system
// gives one; callers cut at the first NUL. Fails when the system has no such value.
Result<std::string> read_system_value(std::string_view name);

}  // namespace tarvexo::platform
