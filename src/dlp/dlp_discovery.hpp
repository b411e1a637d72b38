#pragma once
// The DLP discovery scan: files holding sensitive data, found on an operator's demand.

#include <optional>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::dlp {

// The `dlp_discovery_scan` action: the discovery report as compact JSON.
actions::ActionResult run_dlp_discovery_scan(const std::optional<json::Value>& payload);

}  // namespace tarvexo::dlp
