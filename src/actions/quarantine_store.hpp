#pragma once
// The quarantine store: files moved out of reach with a record of where they were,
// and put back on request.

#include "actions/action_payload.hpp"
#include "actions/action_result.hpp"

namespace tarvexo::actions {

// The `quarantine_file` (payload "path") and `restore_quarantine` (payload "sha256")
// actions.
ActionResult run_quarantine_file_action(const Payload& payload);
ActionResult run_restore_quarantine_action(const Payload& payload);

}  // namespace tarvexo::actions
