#include "detection/honeypot.hpp"

#include <algorithm>
#include <mutex>

namespace tarvexo::detection {
namespace {

// Lock order: a leaf; nothing else is locked while it is held.
struct HoneypotState {
  std::mutex mutex;
  std::vector<std::uint16_t> requested_ports;
};

HoneypotState& honeypot_state() {
  static HoneypotState state;
  return state;
}

std::vector<std::uint16_t> select_trap_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> selected;
  for (std::uint16_t port : ports) {
    if (selected.size() == kMaxHoneypotPorts) break;
    if (port == 0 || std::ranges::find(selected, port) != selected.end()) continue;
    selected.push_back(port);
  }
  return selected;
}

}  // namespace

void start_honeypot_listeners(std::span<const std::uint16_t> ports) {
  auto selected = select_trap_ports(ports);
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  state.requested_ports = std::move(selected);
}

std::vector<siem::SecurityEvent> drain_honeypot_hits() { return {}; }

std::vector<std::uint16_t> requested_honeypot_ports() {
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  return state.requested_ports;
}

}  // namespace tarvexo::detection
