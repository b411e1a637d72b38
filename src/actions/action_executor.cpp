#include "actions/action_executor.hpp"

namespace tarvexo::actions {

// No action body is part of this build yet, so every name ends where an unknown one
// does: in the quick-fix table's refusal.
ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload) {
  (void)name;
  (void)payload;
  return ActionResult{false, std::string(kUnknownActionMessage)};
}

}  // namespace tarvexo::actions
