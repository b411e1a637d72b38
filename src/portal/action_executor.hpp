#pragma once
// The single entry point of response actions by name: one named action with an
// optional JSON payload, answered with an ActionResult. It checks no mode and no
// authorisation of its own; its callers decide whether an action may run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/dlp_service.hpp"
#include "foundation/json.hpp"
#include "host/action_result.hpp"
#include "portal/task_kinds.hpp"

namespace tarvexo::portal {

// Runs what the task kind's row names: its body, or the quick fix the kind is; a kind
// with neither is answered as unknown (kUnknownActionMessage). Blocking: callers run
// it on the blocking pool. Never fails as a call; every failure is a result with ok
// false. The DLP kinds act on a session's DLP service: without one they answer
// kNoDlpService.
ActionResult run_task_kind_action(const KnownTaskKind& kind, const std::optional<json::Value>& payload);

// The same within a session, the DLP kinds acting on its service.
ActionResult run_session_task_kind_action(const KnownTaskKind& kind, const std::optional<json::Value>& payload,
                                          dlp::DlpService& dlp);

// By name, for callers that have no row: the task kind of that exact, case-sensitive
// name as above; any other name goes on to the quick fixes, where unknown names end.
ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload);
ActionResult run_session_response_action(const std::string& name, const std::optional<json::Value>& payload,
                                         dlp::DlpService& dlp);

// A DLP action asked for where no session's DLP service runs.
inline constexpr std::string_view kNoDlpService = "Görev çalıştırılamadı.";

// The names the executor matches itself (the kinds with a body), in the kinds' order.
std::vector<std::string_view> response_action_names();

}  // namespace tarvexo::portal
