#pragma once
// The wake-up of the self-update task: one process-wide permit. A request made while
// the task is busy is kept for its next wait; several requests before that wait
// count as one.

namespace tarvexo::delivery::update {

// Asks the self-update task to check for an update at once. Returns immediately;
// callable from any thread.
void request_update_check();

// Takes the stored permit: true when a check was asked for since the last call.
bool take_update_check_request();

}  // namespace tarvexo::delivery::update
