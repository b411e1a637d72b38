#pragma once
// Attack-surface-reduction settings. The rules belong to the anti-malware component
// of another operating system; here they are checked and reported as skipped, and
// nothing on the machine changes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::policy {

// At most this many rule identifiers are taken from one request.
inline constexpr std::size_t kMaxAsrRuleIds = 24;
inline constexpr std::string_view kDefaultAsrTaskMode = "audit";

// Checks the mode and counts the well-formed, distinct rule identifiers (the
// built-in list when none passes).
ActionResult apply_asr_rules(std::string_view mode, const std::vector<std::string>& rules);

// The apply_asr task: `mode` (a non-blank string, trimmed; "audit" otherwise) and
// the string elements of `rules` from the payload object.
ActionResult run_apply_asr_task(const std::optional<json::Value>& payload);

}  // namespace tarvexo::policy
