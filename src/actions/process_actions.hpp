#pragma once
// The process list, killing one process, and the service list.

#include <cstdint>

#include "actions/action_result.hpp"

namespace tarvexo::actions {

ActionResult list_processes_action();
// `pid` is 1 or more; the executor refuses the rest before it calls.
ActionResult kill_process_by_pid(std::uint32_t pid);
ActionResult list_services_action();

}  // namespace tarvexo::actions
