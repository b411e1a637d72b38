#include "detection/ioc_hunt.hpp"

namespace tarvexo::detection {

// The hunt is not built yet; "nothing found" would be a false all-clear.
actions::ActionResult run_ioc_hunt(const std::optional<json::Value>&) { return actions::not_built_action(); }

}  // namespace tarvexo::detection
