#pragma once
// The single entry point of response actions: one named action with an optional JSON
// payload, answered with an ActionResult. It checks no mode and no authorisation of
// its own; its callers decide whether an action may run.

#include <optional>
#include <string>
#include <string_view>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

// The answer to a name no dispatcher knows.
inline constexpr std::string_view kUnknownActionMessage = "Bilinmeyen onarım komutu.";

// Runs the named action (exact, case-sensitive name) with the payload. Blocking:
// callers run it on the blocking pool. Never fails as a call; every failure is a
// result with ok false.
ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload);

}  // namespace tarvexo::actions
