#include "detection/fim/fim_yara_scan.hpp"

namespace tarvexo::detection::fim {

std::vector<siem::SecurityEvent> scan_fim_changes_with_yara(
    FimBaseline& baseline, const FimSnapshot& snapshot, const std::vector<siem::SecurityEvent>&,
    const policy::AgentPolicy&, AgentMode, bool suppress_created) {
  if (snapshot.empty()) return {};
  return evaluate_fim_changes(baseline, snapshot, suppress_created);
}

}  // namespace tarvexo::detection::fim
