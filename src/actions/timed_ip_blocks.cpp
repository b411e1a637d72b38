#include "actions/timed_ip_blocks.hpp"

namespace tarvexo::actions {

// The packet-filter table is not built yet: nothing is blocked or lifted, and the
// answer says so.
ActionResult block_ip(const Payload&) { return not_built_action(); }
ActionResult unblock_ip(const Payload&) { return not_built_action(); }

void expire_timed_ip_blocks() {}

}  // namespace tarvexo::actions
