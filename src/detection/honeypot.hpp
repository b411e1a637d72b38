#pragma once
// The TCP honeypot: trap ports from the policy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvexo::detection {

inline constexpr std::size_t kMaxHoneypotPorts = 8;

// Brings the trap ports in line with the policy's list: the first eight distinct
// non-zero ports in list order. The listeners themselves are not built yet: the
// ports are recorded and nothing listens on them.
void start_honeypot_listeners(std::span<const std::uint16_t> ports);

// The trap ports the last call asked for, in order.
std::vector<std::uint16_t> requested_honeypot_ports();

}  // namespace tarvexo::detection
