#include "actions/network_isolation.hpp"

namespace tarvexo::actions {

// The packet-filter anchor is not built yet. Reporting success here would tell the
// portal, and the canary's automatic isolation, that the machine is cut off when it
// is not, so both directions answer with a failure that says nothing was changed.
ActionResult set_network_isolation(const std::string&, bool) {
  return ActionResult{false, std::string(kIsolationNotBuiltText)};
}

}  // namespace tarvexo::actions
