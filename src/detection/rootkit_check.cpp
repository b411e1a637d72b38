#include "detection/rootkit_check.hpp"

namespace tarvexo::detection {

std::vector<siem::SecurityEvent> scan_launch_items_for_rootkits() { return {}; }

// A clean report from a check that read nothing would be a false all-clear.
actions::ActionResult run_rootkit_scan() { return actions::not_built_action(); }

}  // namespace tarvexo::detection
