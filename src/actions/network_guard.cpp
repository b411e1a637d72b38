#include "actions/network_guard.hpp"

namespace tarvexo::actions {

// The guard is not built yet: no backup is taken and no timer armed, and each answer
// says so rather than promise a roll-back.
ActionResult arm_network_guard() { return not_built_action(); }
ActionResult confirm_network_guard() { return not_built_action(); }
ActionResult restore_network_backup() { return not_built_action(); }

}  // namespace tarvexo::actions
