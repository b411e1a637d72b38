#pragma once
// Comparing a file-integrity snapshot with the stored baseline and turning each
// difference into a security event.

#include <map>
#include <string>
#include <vector>

#include "detection/fim/fim_entry.hpp"
#include "siem/security_event.hpp"

namespace tarvexo::detection::fim {

// By path, in byte order; the collector state's fim_baseline.
using FimBaseline = std::map<std::string, FimEntry>;

// An empty baseline takes a copy of every snapshot entry under its path and no event
// is reported. Against a stored baseline the comparison is not built yet: no event is
// reported and the baseline is kept as it is, so nothing is lost to the comparison
// that comes later. `suppress_created` keeps paths new in the snapshot from being
// reported as created (the first evaluation after a policy change).
std::vector<siem::SecurityEvent> evaluate_fim_changes(FimBaseline& baseline,
                                                      const FimSnapshot& snapshot,
                                                      bool suppress_created);

}  // namespace tarvexo::detection::fim
