#pragma once
// The wall-clock time as the agent's files and signed texts carry it.

#include <chrono>
#include <cstdint>

namespace tarvexo {

// Whole seconds since 1970; 0 when the clock reads earlier.
inline std::int64_t unix_time_now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace tarvexo
