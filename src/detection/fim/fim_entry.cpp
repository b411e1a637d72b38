#include "detection/fim/fim_entry.hpp"

namespace tarvexo::detection::fim {

FimEntry clone_fim_entry(const FimEntry& entry) { return entry; }

}  // namespace tarvexo::detection::fim
