#pragma once
// The self-update task: the daemon's background updater, which follows the update
// service behind the signalling server for signed manifests.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarvexo::delivery::update {

// Started by the daemon's supervisor as a task of its own and never awaited; it runs
// until it ends by itself or the supervisor aborts it at shutdown. The update origin
// is derived from the signalling server URL.
boost::asio::awaitable<void> run_self_update_task(std::string signalling_server_url);

}  // namespace tarvexo::delivery::update
