#include "detection/fim/fim_changes.hpp"

namespace tarvexo::detection::fim {

std::vector<siem::SecurityEvent> evaluate_fim_changes(FimBaseline& baseline,
                                                      const FimSnapshot& snapshot, bool) {
  if (baseline.empty()) {
    for (const FimEntry& entry : snapshot) baseline.emplace(entry.path, clone_fim_entry(entry));
  }
  return {};
}

}  // namespace tarvexo::detection::fim
