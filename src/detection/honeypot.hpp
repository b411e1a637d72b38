#pragma once
// The TCP honeypot: trap ports from the policy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "siem/security_event.hpp"

namespace tarvexo::detection {

inline constexpr std::size_t kMaxHoneypotPorts = 8;
// Hits handed to one detection cycle; the rest wait for the next.
inline constexpr std::size_t kMaxDrainedHoneypotHits = 25;

// Brings the trap ports in line with the policy's list: the first eight distinct
// non-zero ports in list order. The listeners themselves are not built yet: the
// ports are recorded and nothing listens on them.
void start_honeypot_listeners(std::span<const std::uint16_t> ports);

// The trap ports the last call asked for, in order.
std::vector<std::uint16_t> requested_honeypot_ports();

// Up to kMaxDrainedHoneypotHits hits from the front of the process-wide hit queue,
// oldest first. With no listener running no hit is ever queued, so this finds none.
std::vector<siem::SecurityEvent> drain_honeypot_hits();

}  // namespace tarvexo::detection
