#pragma once
// The launch-item rootkit check: system-wide launchd property lists that inject a
// library or start a program from a hidden or temporary place.

#include <vector>

#include "actions/action_result.hpp"
#include "siem/security_event.hpp"

namespace tarvexo::detection {

// One `rootkit_suspected` event (channel "Rootcheck") per suspicious launch item.
// Blocking. The check is not built yet: no launch item is read and nothing is found.
std::vector<siem::SecurityEvent> scan_launch_items_for_rootkits();

// The `rootkit_scan` action: the findings as compact JSON.
actions::ActionResult run_rootkit_scan();

}  // namespace tarvexo::detection
