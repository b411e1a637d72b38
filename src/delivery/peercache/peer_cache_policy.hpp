#pragma once
// The peer cache settings from the portal and the process-wide record of the last
// settings applied.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::delivery::peercache {

struct DeliveryPolicyConfig {
  bool peer_cache_enabled = false;
  std::uint16_t peer_cache_port = 0;
  std::uint64_t peer_cache_max_mb = 0;
  std::string peer_cache_token;
  std::uint64_t bandwidth_limit_kbps = 0;

  static constexpr auto json_fields() {
    using P = DeliveryPolicyConfig;
    return std::tuple{json::optional("peer_cache_enabled", &P::peer_cache_enabled),
                      json::optional("peer_cache_port", &P::peer_cache_port),
                      json::optional("peer_cache_max_mb", &P::peer_cache_max_mb),
                      json::optional("peer_cache_token", &P::peer_cache_token),
                      json::optional("bandwidth_limit_kbps", &P::bandwidth_limit_kbps)};
  }
  bool operator==(const DeliveryPolicyConfig&) const = default;
};

// The reply's `delivery_policy` value: null means the section is absent.
Result<std::optional<DeliveryPolicyConfig>> parse_reply_delivery_policy(const json::Value& value);

// Records the settings as the last settings for package downloads. The LAN peer
// cache server is not built yet, so no server is started and none is reported as
// running.
void apply_peer_cache_policy(const DeliveryPolicyConfig& settings);

// A copy of the last settings given to apply_peer_cache_policy (the defaults before
// the first one).
DeliveryPolicyConfig last_peer_cache_settings();

// The port of the running LAN peer cache server; none while no server runs.
std::optional<std::uint16_t> read_peer_cache_port();

}  // namespace tarvexo::delivery::peercache
