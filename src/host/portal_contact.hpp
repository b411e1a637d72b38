#pragma once
// Where the portal is and whether it has answered. The session checks in there, and
// the performance sampler and the update watchdog, which sit below the session, need
// the same address and the same answer.

#include <optional>
#include <string>

namespace tarvexo {

inline constexpr const char* kPortalVariable = "TARVEXO_PORTAL";

// The HTTPS address of the hosted portal, set at build time.
std::string default_portal_base_url();

// The portal base URL: the environment value when it is set, valid UTF-8 and not
// empty, otherwise the stored setting; normalised, and the built-in default when there
// is no candidate or normalisation refuses it. An unusable environment value thus
// leads to the default even when the stored setting would do.
std::string settle_portal_base(const std::optional<std::string>& environment_value,
                               const std::optional<std::string>& stored_value);

// Set by every check-in answer with a 2xx status, never cleared. The post-update
// watchdog reads it to learn whether the portal has been reached since an update.
bool portal_reachable();
void mark_portal_reachable();

}  // namespace tarvexo
