#pragma once
// Quick fixes: the second table of named remediation commands, where every name the
// action executor does not know ends. No quick fix reads a payload.

#include <cstddef>
#include <string_view>

#include "host/action_result.hpp"

namespace tarvexo::actions {

// The answer to a name neither table knows.
inline constexpr std::string_view kUnknownActionMessage = "Bilinmeyen onarım komutu.";

// Runs the named quick fix (exact, case-sensitive name); any other name is answered
// kUnknownActionMessage with ok false. Blocking.
ActionResult run_quick_fix_action(std::string_view name);

// What `event_errors` quotes of the error log, in characters.
inline constexpr std::size_t kMaxErrorLogScalars = 3500;
// Temporary entries whose names begin so belong to the agent and are kept.
inline constexpr std::string_view kKeptTempPrefix = "tarvexo";

// The quick fixes that do work on this platform.
ActionResult flush_dns_cache();
ActionResult clean_temp_directory();
ActionResult recent_error_log_lines();

}  // namespace tarvexo::actions
