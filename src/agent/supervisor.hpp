#pragma once
// The daemon's supervisor: keeps one portal session running while the machine
// settings hold a valid enrolment key, follows changes of that key, and stops
// everything on SIGINT or SIGTERM.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/agent_mode.hpp"

namespace tarvexo::agent {

// How often the stored enrolment key is read again.
inline constexpr std::chrono::milliseconds kEnrollKeyPollInterval{2000};

// Written once to standard error when the daemon starts without a usable key.
inline constexpr std::string_view kWaitingForEnrollKeyHint =
    "Tarvexo headless agent hazır; enroll_key bekleniyor (--enroll <KEY>).";

// Starts one portal session: device number, agent version, agent mode.
using SessionStart =
    std::function<boost::asio::awaitable<void>(std::string device_id, std::string agent_version, AgentMode mode)>;
// Starts the self-update task with the signalling server URL.
using SelfUpdateStart = std::function<boost::asio::awaitable<void>(std::string signalling_server_url)>;
// Completes when the daemon is asked to stop.
using StopWait = std::function<boost::asio::awaitable<void>()>;

// What the supervisor starts and waits for. The product uses the defaults; tests put
// in their own so that no portal, updater or process signal is needed.
struct SupervisorServices {
  SessionStart start_session;
  SelfUpdateStart start_self_update;
  StopWait wait_for_stop;
  std::chrono::milliseconds key_poll_interval = kEnrollKeyPollInterval;
};

// The portal session, the self-update task, SIGINT or SIGTERM, and the 2-second poll.
SupervisorServices default_supervisor_services();

// Runs until SIGINT or SIGTERM, then aborts the tasks it started (without waiting for
// them) and returns.
boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode);
boost::asio::awaitable<void> run_headless_agent(std::string device_id, AgentMode mode,
                                                SupervisorServices services);

}  // namespace tarvexo::agent
