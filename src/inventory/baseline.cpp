#include "inventory/baseline.hpp"

namespace tarvexo::inventory {

// Baselines are not built yet: nothing is checked or repaired.
actions::ActionResult evaluate_baseline(const std::optional<json::Value>&) { return actions::not_built_action(); }

}  // namespace tarvexo::inventory
