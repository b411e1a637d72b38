#include "portal/portal_session.hpp"

namespace tarvexo::portal {

// The session is not built yet: it ends at once, having sent nothing.
boost::asio::awaitable<void> run_portal_session(std::string, std::string, AgentMode) {
  co_return;
}

}  // namespace tarvexo::portal
