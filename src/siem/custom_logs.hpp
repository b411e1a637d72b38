#pragma once
// The policy's own log files: what each has gained since the previous pass, scanned
// for web attacks, brute force and the policy's keywords.

#include <vector>

#include "policy/agent_policy.hpp"
#include "siem/security_event.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::siem {

// One step of the collection pass: the events found in the policy's `log_files`,
// with the read positions in `state.custom_log_offsets` moved on. Never fails.
std::vector<SecurityEvent> collect_custom_log_events(const policy::AgentPolicy& policy, SiemCollector& state);

}  // namespace tarvexo::siem
