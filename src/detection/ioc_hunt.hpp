#pragma once
// The IOC hunt: one indicator (process, domain, path, hash or YARA pattern) searched
// for on the host on an operator's demand.

#include <optional>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::detection {

// The `ioc_hunt` action: the hunt result as compact JSON, or a refusal of the value.
actions::ActionResult run_ioc_hunt(const std::optional<json::Value>& payload);

}  // namespace tarvexo::detection
