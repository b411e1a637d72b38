#pragma once
// Timed IP blocks: blocks with a time to live are recorded in "active-blocks.json" of
// the configuration directory and lifted by an expiry pass at the start of every
// detection cycle.

namespace tarvexo::actions {

// Lifts every recorded block whose time has come. No result. The block actions are
// not built yet, so no timed block is ever recorded and there is nothing to lift.
void expire_timed_ip_blocks();

}  // namespace tarvexo::actions
