#include "inventory/system_status.hpp"

namespace tarvexo::inventory {

SystemStatus collect_system_status() { return {}; }

}  // namespace tarvexo::inventory
