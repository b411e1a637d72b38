#include "actions/timed_ip_blocks.hpp"

namespace tarvexo::actions {

void expire_timed_ip_blocks() {}

}  // namespace tarvexo::actions
