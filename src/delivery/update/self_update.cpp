#include "delivery/update/self_update.hpp"

namespace tarvexo::delivery::update {

// The update cycle is not built yet: the task ends at once, so no update is fetched,
// installed or reported.
boost::asio::awaitable<void> run_self_update_task(std::string signalling_server_url) {
  (void)signalling_server_url;
  co_return;
}

}  // namespace tarvexo::delivery::update
