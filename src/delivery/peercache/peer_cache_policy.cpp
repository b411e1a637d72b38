#include "delivery/peercache/peer_cache_policy.hpp"

#include <mutex>

namespace tarvexo::delivery::peercache {
namespace {

// Lock order: this mutex is a leaf; nothing else is locked while it is held.
struct PeerCacheState {
  std::mutex mutex;
  DeliveryPolicyConfig last_settings;
  std::optional<std::uint16_t> running_port;
};

PeerCacheState& peer_cache_state() {
  static PeerCacheState state;
  return state;
}

}  // namespace

Result<std::optional<DeliveryPolicyConfig>> parse_reply_delivery_policy(const json::Value& value) {
  return json::read<std::optional<DeliveryPolicyConfig>>(value);
}

void apply_peer_cache_policy(const DeliveryPolicyConfig& settings) {
  auto& state = peer_cache_state();
  std::lock_guard lock(state.mutex);
  state.last_settings = settings;
}

DeliveryPolicyConfig last_peer_cache_settings() {
  auto& state = peer_cache_state();
  std::lock_guard lock(state.mutex);
  return state.last_settings;
}

std::optional<std::uint16_t> read_peer_cache_port() {
  auto& state = peer_cache_state();
  std::lock_guard lock(state.mutex);
  return state.running_port;
}

}  // namespace tarvexo::delivery::peercache
