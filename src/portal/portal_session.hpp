#pragma once
// The portal session: the agent's main loop while an enrolment key is stored. It
// loads the host key, the stored policy and the collector state, starts the modules
// the policy configures, enrols with growing pauses between failed attempts, and then
// checks in on its poll interval, handing each part of every reply to its owner.
//
// It ends by itself when no valid enrolment key is stored or when the portal refuses
// the machine; the supervisor cancels it at any of its waits.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/agent_mode.hpp"

namespace tarvexo::portal {

boost::asio::awaitable<void> run_portal_session(std::string device_id, std::string agent_version,
                                                AgentMode start_mode);

}  // namespace tarvexo::portal
