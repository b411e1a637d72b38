#include "actions/action_executor.hpp"

#include <array>
#include <utility>

#include "inventory/baseline.hpp"
#include "policy/asr_rules.hpp"
#include "remote/user_notice.hpp"

namespace tarvexo::actions {
namespace {

using ActionBody = ActionResult (*)(const std::optional<json::Value>& payload);

// The action bodies this build carries. The ASR task answers for itself: the
// executor adds no check of its own.
constexpr std::array<std::pair<std::string_view, ActionBody>, 3> kActionBodies{{
    {"apply_asr", &policy::run_apply_asr_task},
    {"apply_baseline", &inventory::evaluate_baseline},
    {"show_notice", &remote::show_user_notice},
}};

}  // namespace

// Every name without a body ends where an unknown one does: in the quick-fix table's
// refusal.
ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload) {
  for (const auto& [body_name, body] : kActionBodies) {
    if (body_name == name) return body(payload);
  }
  return ActionResult{false, std::string(kUnknownActionMessage)};
}

}  // namespace tarvexo::actions
