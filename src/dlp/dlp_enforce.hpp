#pragma once
// The `dlp_enforce` task: a DLP policy made current and enforced at once.

#include <optional>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::dlp {

actions::ActionResult run_dlp_enforce_task(const std::optional<json::Value>& payload);

}  // namespace tarvexo::dlp
