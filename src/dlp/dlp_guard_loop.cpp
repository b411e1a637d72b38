#include "dlp/dlp_guard_loop.hpp"

namespace tarvexo::dlp {

// The guards are not built yet: there is no loop to start.
void start_dlp_guard_loop() {}

}  // namespace tarvexo::dlp
