#pragma once
// The clipboard and removable-media guard loop of the DLP policy.

namespace tarvexo::dlp {

// Starts the guard loop on the asynchronous runtime, once per process; a later call
// returns at once. The loop reads the policy in force each time it acts.
void start_dlp_guard_loop();

}  // namespace tarvexo::dlp
