#include "inventory/mac_inventory.hpp"

namespace tarvexo::inventory {

MacInventory collect_macos_inventory(const policy::AgentPolicy&) { return {}; }

}  // namespace tarvexo::inventory
