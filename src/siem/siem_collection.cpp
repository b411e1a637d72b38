#include "siem/siem_collection.hpp"

namespace tarvexo::siem {

SiemCollectionPass collect_siem_events(SiemCollector state, const policy::AgentPolicy&) {
  return SiemCollectionPass{{}, std::move(state)};
}

}  // namespace tarvexo::siem
