#pragma once
// The single entry point of response actions: one named action with an optional JSON
// payload, answered with an ActionResult. It checks no mode and no authorisation of
// its own; its callers decide whether an action may run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "actions/quick_fixes.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

// Runs the named action (exact, case-sensitive name) with the payload; a name the
// executor does not know goes on to the quick fixes, where unknown names end.
// Blocking: callers run it on the blocking pool. Never fails as a call; every failure
// is a result with ok false.
ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload);

// The names the executor matches itself, in table order.
std::vector<std::string_view> response_action_names();

}  // namespace tarvexo::actions
