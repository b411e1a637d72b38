#include "dlp/dlp_enforce.hpp"

namespace tarvexo::dlp {

// Enforcement is not built yet: the policy in force stays as it is.
actions::ActionResult run_dlp_enforce_task(const std::optional<json::Value>&) { return actions::not_built_action(); }

}  // namespace tarvexo::dlp
