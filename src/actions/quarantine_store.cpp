#include "actions/quarantine_store.hpp"

namespace tarvexo::actions {

// The store is not built yet: no file is moved.
ActionResult run_quarantine_file_action(const Payload&) { return not_built_action(); }
ActionResult run_restore_quarantine_action(const Payload&) { return not_built_action(); }

}  // namespace tarvexo::actions
