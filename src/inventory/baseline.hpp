#pragma once
// Configuration baselines: desired-state rules checked on the Mac and, on request,
// repaired.

#include <optional>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::inventory {

// The `apply_baseline` action: the baseline report as compact JSON, or a refusal.
actions::ActionResult evaluate_baseline(const std::optional<json::Value>& payload);

}  // namespace tarvexo::inventory
