#pragma once
// The collector's main loop: lines from the listeners' channel, the flush tick and the
// stop, driving the forwarding steps.
//
// At line rate the loop must never sit idle while lines wait, nor leave the channel
// undrained while a post is out: it takes every waiting line at each wake, arms the
// tick once a period, and keeps one post in flight while the next batch fills. Order
// holds because a failed batch goes back to the front of the pending queue, ahead of
// everything that came in while it was out.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_forwarding.hpp"

namespace tarvexo::collectors::syslog {

// The orderly stop ends within this: the final flush posts while time is left, and
// whatever is still undelivered then goes to the spool.
inline constexpr std::chrono::seconds kSyslogStopDeadline{10};

struct SyslogLoopTiming {
  std::chrono::steady_clock::duration flush_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration stop_deadline = kSyslogStopDeadline;
};

// Set (then the channel woken) to stop the loop in order.
struct SyslogStopRequest {
  std::atomic<bool> requested{false};
};

// Runs on the channel's consumer strand until a stop is requested, then stops in
// order: the lines waiting in the channel join the buffer, a post still out is
// settled, the final flush runs until the deadline, and what is left is re-queued
// (and so spooled). `services.now` must be the steady clock, which paces the ticks too;
// the first tick fires at once.
boost::asio::awaitable<void> run_syslog_forwarding(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                                   std::shared_ptr<SyslogLineChannel> channel,
                                                   std::shared_ptr<SyslogStopRequest> stop, SyslogLoopTiming timing);

}  // namespace tarvexo::collectors::syslog
