#include "portal/action_executor.hpp"

#include "actions/quick_fixes.hpp"

namespace tarvexo::portal {

ActionResult run_task_kind_action(const KnownTaskKind& kind, const std::optional<json::Value>& payload) {
  if (kind.body != nullptr) return kind.body(payload);
  if (kind.dlp_body != nullptr) return {false, std::string(kNoDlpService)};
  if (kind.quick_fix != nullptr) return kind.quick_fix->run();
  return {false, std::string(actions::kUnknownActionMessage)};
}

ActionResult run_session_task_kind_action(const KnownTaskKind& kind, const std::optional<json::Value>& payload,
                                          dlp::DlpService& dlp) {
  if (kind.dlp_body != nullptr) return kind.dlp_body(dlp, payload);
  return run_task_kind_action(kind, payload);
}

ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload) {
  const KnownTaskKind* kind = find_task_kind(name);
  if (kind != nullptr) return run_task_kind_action(*kind, payload);
  return actions::run_quick_fix_action(name);
}

ActionResult run_session_response_action(const std::string& name, const std::optional<json::Value>& payload,
                                         dlp::DlpService& dlp) {
  const KnownTaskKind* kind = find_task_kind(name);
  if (kind != nullptr) return run_session_task_kind_action(*kind, payload, dlp);
  return actions::run_quick_fix_action(name);
}

std::vector<std::string_view> response_action_names() {
  std::vector<std::string_view> names;
  for (const KnownTaskKind& kind : known_task_kinds()) {
    if (kind.body != nullptr || kind.dlp_body != nullptr) names.push_back(kind.kind);
  }
  return names;
}

}  // namespace tarvexo::portal
