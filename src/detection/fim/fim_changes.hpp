#pragma once
// Comparing a file-integrity snapshot with the stored baseline and turning each
// difference into a security event.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "detection/fim/fim_entry.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::detection::fim {

// By path, in byte order; the collector state's fim_baseline.
using FimBaseline = std::map<std::string, FimEntry>;

inline constexpr std::string_view kFimEventChannel = "FIM-Realtime";
inline constexpr std::string_view kRuleFimModified = "fim_modified";
inline constexpr std::string_view kRuleFimCreated = "fim_created";
inline constexpr std::string_view kRulePersistenceAdded = "persistence_added";
inline constexpr std::size_t kMaxFimSummaryChars = 400;

// An empty baseline takes a copy of every snapshot entry and no event is reported.
// Otherwise each path gives at most one event: changes and new entries first, in
// path order, then removals in path order; the baseline is then replaced by the
// snapshot. `suppress_created` keeps new plain files quiet (the first evaluation
// after a policy change); they still join the baseline.
std::vector<detection::SecurityEvent> evaluate_fim_changes(FimBaseline& baseline,
                                                      const FimSnapshot& snapshot,
                                                      bool suppress_created);

}  // namespace tarvexo::detection::fim
