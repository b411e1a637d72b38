#include "detection/fim/fim_snapshot.hpp"

namespace tarvexo::detection::fim {

FimSnapshot collect_fim_snapshot(const std::vector<std::string>&, const std::vector<std::string>&,
                                 const std::vector<std::string>&, bool,
                                 const std::vector<std::string>&) {
  return {};
}

}  // namespace tarvexo::detection::fim
