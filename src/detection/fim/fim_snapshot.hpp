#pragma once
// Taking the file-integrity snapshot: the fixed system files, the launch items and the
// policy's watch paths, each stated and hashed into one FimEntry.

#include <string>
#include <vector>

#include "detection/fim/fim_entry.hpp"

namespace tarvexo::detection::fim {

// The policy's fim_paths, fim_ignore, fim_nodiff, fim_recursive and fim_restrict, in
// that order. Blocking file-system work. The snapshot walk is not built yet: the
// snapshot is empty, so no change is ever evaluated against it.
FimSnapshot collect_fim_snapshot(const std::vector<std::string>& fim_paths,
                                 const std::vector<std::string>& fim_ignore,
                                 const std::vector<std::string>& fim_nodiff, bool fim_recursive,
                                 const std::vector<std::string>& fim_restrict);

}  // namespace tarvexo::detection::fim
