#pragma once
// The file-integrity step of a detection cycle: the change evaluation, the actor of
// each change named from the pass's other events, and the changed files scanned with
// the policy's YARA rules.

#include <vector>

#include "detection/fim/fim_changes.hpp"
#include "foundation/agent_mode.hpp"
#include "policy/agent_policy.hpp"
#include "siem/security_event.hpp"

namespace tarvexo::detection::fim {

// Nothing for an empty snapshot; otherwise the events of `evaluate_fim_changes`
// (which updates the baseline). Naming the actor and the YARA scan are not built yet,
// so no `yara_match` event is reported and no file is quarantined.
std::vector<siem::SecurityEvent> scan_fim_changes_with_yara(
    FimBaseline& baseline, const FimSnapshot& snapshot,
    const std::vector<siem::SecurityEvent>& events_so_far, const policy::AgentPolicy& policy,
    AgentMode mode, bool suppress_created);

}  // namespace tarvexo::detection::fim
