#include "agent/supervisor.hpp"

#include "delivery/update/self_update.hpp"
#include "foundation/runtime.hpp"

namespace tarvexo::agent {
namespace {

boost::asio::awaitable<void> wait_for_stop() { (void)co_await wait_for_stop_signal(); }

// The portal session is not wired in yet: no session is started.
boost::asio::awaitable<void> no_session(std::string, std::string, AgentMode) { co_return; }

}  // namespace

SupervisorServices default_supervisor_services() {
  return SupervisorServices{no_session, delivery::update::run_self_update_task, wait_for_stop,
                            kEnrollKeyPollInterval};
}

boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode) {
  return run_headless_agent(std::move(device_id), mode, default_supervisor_services());
}

boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode,
                                                SupervisorServices services) {
  (void)device_id;
  (void)mode;
  co_await services.wait_for_stop();
}

}  // namespace tarvexo::agent
