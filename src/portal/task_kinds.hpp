#pragma once
// Every task kind the agent knows, one row each: the most restrictive mode in which
// it may still run, who handles it once it has passed the round's checks, whether it
// asks for a full report at the next check-in, and, for a response action, its body.
// The mode limits what the portal may make the agent do: every known kind in `full`,
// observation and a set of containment and response kinds in `siem-active`,
// observation only in `siem`.

#include <cstddef>
#include <span>
#include <string_view>

#include "actions/quick_fixes.hpp"
#include "dlp/dlp_service.hpp"
#include "foundation/agent_mode.hpp"
#include "host/action_payload.hpp"
#include "host/action_result.hpp"

namespace tarvexo::portal {

// Who handles a kind once it has passed the checks.
enum class TaskHandler {
  pty_session,          // hand-off in the round, then a detached session runner
  file_upload,          // detached transfer runner, the agent receives
  file_download,        // detached transfer runner, the agent sends
  show_notice,          // detached notice runner
  isolate_network,      // network isolation on, blocking pool
  unisolate_network,    // network isolation off, blocking pool
  install_catalog_app,  // awaited install runners
  install_msi_url,
  install_offline_patch,
  poll_network_probes,  // awaited probe pass
  check_update_now,     // wakes the updater, answered at once
  refresh_report,       // answered at once, full report at the next check-in
  response_action,      // action executor with the kind as name, blocking pool
  background_action,    // the same, in a detached runner that posts its own result
};

// When a handled kind asks for a full report at the next check-in.
enum class TaskRefresh { never, when_ok, always };

// A response action's body: it reads its own payload and answers for itself.
// Blocking.
using ActionBody = ActionResult (*)(const Payload& payload);
// The body of a DLP action, which acts on the session's DLP service.
using DlpActionBody = ActionResult (*)(dlp::DlpService& dlp, const Payload& payload);

struct KnownTaskKind {
  std::string_view kind;
  AgentMode most_restrictive_mode;
  TaskHandler handler;
  TaskRefresh refresh;
  // What the action executor runs for this kind: its body, its DLP body or the quick
  // fix it is (whose name it takes); a response action with none of them is answered
  // as unknown. A kind with another handler may still have a body (the notice
  // runner's own).
  ActionBody body = nullptr;
  DlpActionBody dlp_body = nullptr;
  const actions::QuickFix* quick_fix = nullptr;
};

inline constexpr std::size_t kKnownTaskKindCount = 71;

// Every task kind the agent knows, in their fixed order. A task of any other kind is
// refused before anything else is checked.
std::span<const KnownTaskKind> known_task_kinds();

// Byte for byte: no trimming, letter case counts. None for an unknown kind.
const KnownTaskKind* find_task_kind(std::string_view kind);

bool is_known_task_kind(std::string_view kind);

// Whether a task of this kind may run in this mode; never for an unknown kind.
bool task_kind_allowed_in_mode(AgentMode mode, std::string_view kind);
bool task_kind_allowed_in_mode(AgentMode mode, const KnownTaskKind& kind);

}  // namespace tarvexo::portal
