#pragma once
// Notices to the user at the console, with an optional acknowledgement.

#include <optional>
#include <string_view>

#include "actions/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::remote {

// Shows the notice the payload asks for (none or a non-object counts as an empty
// request) and answers with the outcome as compact JSON in the message. Blocking: it
// may wait for the user's acknowledgement.
actions::ActionResult show_user_notice(const std::optional<json::Value>& payload);

}  // namespace tarvexo::remote
