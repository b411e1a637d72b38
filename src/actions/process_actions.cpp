#include "actions/process_actions.hpp"

namespace tarvexo::actions {

// The process actions are not built yet: nothing is listed or signalled.
ActionResult list_processes_action() { return not_built_action(); }
ActionResult kill_process_by_pid(std::uint32_t) { return not_built_action(); }
ActionResult list_services_action() { return not_built_action(); }

}  // namespace tarvexo::actions
