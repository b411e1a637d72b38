#pragma once
// The kernel's host name ("kern.hostname"), as the reports show it and as the staged
// rollout of updates reads it.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo {

inline constexpr std::string_view kHostNameValue = "kern.hostname";

// What becomes of a name that is not valid UTF-8.
enum class HostNameBytes {
  lossy,   // each ill-formed sequence becomes U+FFFD: a report always has its text
  strict,  // the empty text: the rollout bucket is reckoned from the exact bytes, and
           // a name only approximately read would put the machine in another bucket
};

// The system value cut at its first NUL; empty when it could not be read.
std::string host_name_from_system_value(const Result<std::string>& value, HostNameBytes bytes);
std::string read_kernel_host_name(HostNameBytes bytes);

}  // namespace tarvexo
