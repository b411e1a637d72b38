#include "siem/custom_logs.hpp"

namespace tarvexo::siem {

// Custom log files are not read yet: no events, positions unchanged.
std::vector<SecurityEvent> collect_custom_log_events(const policy::AgentPolicy&, SiemCollector&) { return {}; }

}  // namespace tarvexo::siem
