#include "dlp/dlp_discovery.hpp"

namespace tarvexo::dlp {

// The scan is not built yet; an empty report would be a false all-clear.
actions::ActionResult run_dlp_discovery_scan(const std::optional<json::Value>&) {
  return actions::not_built_action();
}

}  // namespace tarvexo::dlp
