#pragma once
// Folding repeated failed logins into one counted event per origin, and bounding
// the size of an event list.

#include <cstddef>
#include <vector>

#include "detection/security_event.hpp"

namespace tarvexo::siem {

inline constexpr std::size_t kMaxPassEvents = 100;

// Failed logins ("auth_failed") grouped by source address, user name (both ASCII
// lower case) and logon type, the first event of each group standing for it with the
// summed count; the groups in key order first, then every other event in its order;
// at most kMaxPassEvents events. Applying it to its own result changes nothing.
std::vector<detection::SecurityEvent> aggregate_auth_failures(std::vector<detection::SecurityEvent> events);

}  // namespace tarvexo::siem
