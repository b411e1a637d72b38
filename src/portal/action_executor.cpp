#include "portal/action_executor.hpp"

#include "actions/quick_fixes.hpp"
#include "portal/task_kinds.hpp"

namespace tarvexo::portal {

ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload) {
  const KnownTaskKind* kind = find_task_kind(name);
  if (kind != nullptr && kind->body != nullptr) return kind->body(payload);
  return actions::run_quick_fix_action(name);
}

std::vector<std::string_view> response_action_names() {
  std::vector<std::string_view> names;
  for (const KnownTaskKind& kind : known_task_kinds()) {
    if (kind.body != nullptr) names.push_back(kind.kind);
  }
  return names;
}

}  // namespace tarvexo::portal
