#include "dlp/dlp_browser_endpoint.hpp"

namespace tarvexo::dlp {

// The endpoint is not built yet: there is no listener to start.
void start_dlp_browser_endpoint() {}

}  // namespace tarvexo::dlp
