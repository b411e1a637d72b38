#pragma once
// The peer cache settings from the portal and the process-wide record of the last
// settings applied.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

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

inline constexpr std::uint16_t kDefaultPeerCachePort = 19471;
inline constexpr std::uint16_t kMinPeerCachePort = 19470;
inline constexpr std::uint16_t kMaxPeerCachePort = 19500;
inline constexpr std::size_t kMinPeerCacheTokenChars = 16;
inline constexpr std::string_view kPeerCacheLogTag = "peercache";
inline constexpr std::string_view kShortTokenMessage =
    "LAN peer cache token eksik veya kısa (<16 karakter); sunucu başlatılmadı";

// 0 gives 19471; other ports are clamped to 19470..19500.
std::uint16_t effective_peer_cache_port(std::uint16_t port);
// 0 gives 1 GiB; other budgets are clamped to 100..10240 MiB. In bytes.
std::uint64_t peer_cache_budget_bytes(std::uint64_t budget_mb);

// Where an apply finds the store, the runtime and the log.
struct PeerCacheServices {
  std::filesystem::path config_dir{};
  // Where the accept loop runs; without one no server is started.
  std::optional<boost::asio::any_io_executor> executor{};
  std::function<void(std::string_view tag, std::string_view message)> log{};
};

// The configuration directory, the runtime owning the calling thread, the agent log.
PeerCacheServices default_peer_cache_services();

// Starts, keeps, restarts or stops the LAN peer cache server for the settings and
// records them as the last settings, all under the state's lock. A token is trimmed
// once here: a peer's header value is trimmed too, so an untrimmed token would never
// match. Blocking (it may wait for the old listener to close): call it from the
// blocking pool.
void apply_peer_cache_policy(const DeliveryPolicyConfig& settings);
void apply_peer_cache_policy_in(const DeliveryPolicyConfig& settings, const PeerCacheServices& services);

// Stops the running server and waits (at most its stop wait) until its listener is
// closed; the settings are kept. Before the runtime the server runs on goes.
void stop_peer_cache_server();

// A copy of the last settings given to apply_peer_cache_policy (the defaults before
// the first one).
DeliveryPolicyConfig last_peer_cache_settings();

// The port of the running LAN peer cache server (still given after the server ended
// by itself, until the next apply); none while no server runs.
std::optional<std::uint16_t> read_peer_cache_port();

}  // namespace tarvexo::delivery::peercache
