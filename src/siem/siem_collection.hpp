#pragma once
// One collection pass of the security collectors (unified log, command-output
// monitors, container events, custom log files, the policy's Sigma rules): the new
// events and the collector state after the pass.

#include <vector>

#include "policy/agent_policy.hpp"
#include "siem/security_event.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

struct SiemCollectionPass {
  std::vector<SecurityEvent> events;
  SiemCollector state;
};

// Never fails: a source that cannot be read adds nothing. The collectors are not
// built yet, so a pass finds no events and leaves the state as it was.
SiemCollectionPass collect_siem_events(SiemCollector state, const policy::AgentPolicy& policy);

}  // namespace tarvexo::siem
