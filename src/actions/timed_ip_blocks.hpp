#pragma once
// IP blocks through the packet-filter block table. Blocks with a time to live are
// recorded in "active-blocks.json" of the configuration directory and lifted by an
// expiry pass at the start of every detection cycle.

#include "actions/action_payload.hpp"
#include "actions/action_result.hpp"

namespace tarvexo::actions {

// The `block_ip` and `unblock_ip` actions.
ActionResult block_ip(const Payload& payload);
ActionResult unblock_ip(const Payload& payload);

// Lifts every recorded block whose time has come. No result. The block actions are
// not built yet, so no timed block is ever recorded and there is nothing to lift.
void expire_timed_ip_blocks();

}  // namespace tarvexo::actions
