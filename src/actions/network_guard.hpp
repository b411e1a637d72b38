#pragma once
// The network guard: a backup of the network settings taken before an operator
// changes them remotely, and a timer that rolls them back unless confirmed in time.

#include "actions/action_result.hpp"

namespace tarvexo::actions {

// `net_guard_arm`, `net_guard_confirm` and, through `net_guard_restore` and the
// guard's timer, `restore_network_backup`.
ActionResult arm_network_guard();
ActionResult confirm_network_guard();
ActionResult restore_network_backup();

}  // namespace tarvexo::actions
