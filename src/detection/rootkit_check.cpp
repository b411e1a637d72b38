#include "detection/rootkit_check.hpp"

namespace tarvexo::detection {

std::vector<siem::SecurityEvent> scan_launch_items_for_rootkits() { return {}; }

}  // namespace tarvexo::detection
