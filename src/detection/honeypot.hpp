#pragma once
// The TCP honeypot: trap ports from the policy. Every connection to a trap port is
// accepted, closed at once and queued as a `network_honeypot_hit` event until a
// detection cycle drains it. One listener thread per port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/owned_thread.hpp"
#include "host/files.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::detection {

inline constexpr std::size_t kMaxHoneypotPorts = 8;
// Hits handed to one detection cycle; the rest wait for the next.
inline constexpr std::size_t kMaxDrainedHoneypotHits = 25;
inline constexpr std::size_t kMaxQueuedHoneypotHits = 128;
inline constexpr int kHoneypotListenBacklog = 128;
// One peer on one port raises at most one event in this time.
inline constexpr std::chrono::seconds kHoneypotHitThrottle{30};
// Above this many remembered peers, those not seen for kHoneypotPeerPruneAge go.
inline constexpr std::size_t kMaxRememberedHoneypotPeers = 1024;
inline constexpr std::chrono::seconds kHoneypotPeerPruneAge{60};
// How long a listener waits when nothing is pending, and after an accept error.
inline constexpr std::chrono::milliseconds kHoneypotIdleWait{80};
inline constexpr std::chrono::milliseconds kHoneypotErrorWait{200};

inline constexpr std::string_view kHoneypotLogTarget = "tarvexo_core::honeypot";

using HoneypotClock = std::chrono::steady_clock;

// Brings the running listeners in line with the policy's list: the first eight
// distinct non-zero ports in list order. Listeners no longer asked for are stopped
// (and waited for), a port already listening keeps its listener, new ports are bound
// on 0.0.0.0; a port that cannot be bound is logged and left out.
void start_honeypot_listeners(std::span<const std::uint16_t> ports);

// Stops every listener and joins its thread; their ports are closed when it returns.
// The ports asked for are kept; a later start brings the listeners back.
void stop_honeypot_listeners();

// The trap ports the last call asked for, in order.
std::vector<std::uint16_t> requested_honeypot_ports();

// The ports with a running listener, in port order.
std::vector<std::uint16_t> listening_honeypot_ports();

// The body of one listener thread: accepts and closes connections on the bound,
// non-blocking socket until `stop` is requested, then closes the socket.
void run_honeypot_listener(UniqueFd socket, std::uint16_t port, StopToken stop);

// One accepted connection from `peer_address` (the IP address alone) at `now`:
// queued as an event unless the same peer hit the same port less than 30 seconds
// before. The listeners pass the monotonic clock.
void record_honeypot_hit(const std::string& peer_address, std::uint16_t port,
                         HoneypotClock::time_point now);

// Up to kMaxDrainedHoneypotHits hits from the front of the process-wide hit queue,
// oldest first.
std::vector<detection::SecurityEvent> drain_honeypot_hits();

}  // namespace tarvexo::detection
