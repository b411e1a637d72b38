#pragma once
// The local endpoint the DLP browser extension calls, on 127.0.0.1 port 19469.

namespace tarvexo::dlp {

// Starts the endpoint's listener on the asynchronous runtime, once per process; a
// later call returns at once, unless opening the listener failed, when a later call
// tries again.
void start_dlp_browser_endpoint();

}  // namespace tarvexo::dlp
