#pragma once
// Naming the calling thread, so the threads the agent starts show under their own
// names in process listings and crash reports.

#include <string_view>

namespace tarvexo::platform {

// Names the calling thread. Where the system limits the length (15 bytes on Linux),
// the name is cut to fit; a name that cannot be set is left as it was.
void set_current_thread_name(std::string_view name);

}  // namespace tarvexo::platform
