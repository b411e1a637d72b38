#pragma once
// Actions that run text the operator supplies, or a fixed log query: a bash script
// checked by size and SHA-256, one shell command line, and the journal's warnings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"

namespace tarvexo::actions {

inline constexpr std::size_t kMaxScriptBytes = 16384;
inline constexpr std::size_t kMaxCommandLineScalars = 2000;
inline constexpr std::uint64_t kScriptLimitSecs = 120;
inline constexpr std::uint64_t kCommandLineLimitSecs = 30;
inline constexpr std::uint64_t kEventLogLimitSecs = 15;

// The script directory's name: this prefix and 32 lowercase hexadecimal digits.
inline constexpr std::string_view kScriptDirPrefix = "tarvexo-scr-";
inline constexpr std::string_view kScriptFileName = "script.sh";

ActionResult run_script(const Payload& payload);
ActionResult backstage_cmd(const Payload& payload);
ActionResult backstage_eventlog(const Payload& payload);

}  // namespace tarvexo::actions
