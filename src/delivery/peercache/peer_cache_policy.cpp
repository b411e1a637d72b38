#include "delivery/peercache/peer_cache_policy.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "delivery/peercache/package_store.hpp"
#include "delivery/peercache/peer_cache_server.hpp"
#include "host/agent_log.hpp"
#include "host/directories.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery::peercache {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lock order: this mutex is a leaf; nothing else is locked while it is held.
struct PeerCacheState {
  std::mutex mutex;
  DeliveryPolicyConfig last_settings;
  std::optional<std::uint16_t> running_port;
  std::string running_token;
  std::unique_ptr<PeerCacheServerTask> server;
};

// The server it records runs on the runtime: `stop_peer_cache_server` stops it before
// the runtime goes.
PeerCacheState& peer_cache_state() {
  static PeerCacheState state;
  return state;
}

void stop_server(PeerCacheState& state) {
  if (state.server) state.server->stop();
  state.server.reset();
  state.running_port.reset();
  state.running_token.clear();
}

std::optional<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  boost::system::error_code error;
  tcp::acceptor listener(executor);
  listener.open(tcp::v4(), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(tcp::endpoint(asio::ip::address_v4::any(), port), error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::nullopt;
  return listener;
}

void start_server(PeerCacheState& state, std::uint16_t port, std::string token, std::uint64_t budget_mb,
                  const PeerCacheServices& services) {
  stop_server(state);
  const std::filesystem::path store = services.config_dir / kPackageCacheDirName;
  std::error_code ignored;
  std::filesystem::create_directories(store, ignored);
  evict_package_cache(store, peer_cache_budget_bytes(budget_mb));
  // A listener that cannot be handed to a runtime is no server, and no bind failure.
  if (!services.executor) return;
  std::optional<tcp::acceptor> listener = bind_listener(*services.executor, port);
  if (!listener) {
    services.log(kPeerCacheLogTag, "LAN peer cache port " + std::to_string(port) + " dinlenemedi");
    return;
  }
  state.running_port = port;
  state.running_token = token;
  state.server = PeerCacheServerTask::start(*services.executor, std::move(*listener),
                                            PeerCacheServerSettings{.store_dir = store, .token = std::move(token)});
}

void apply_locked(PeerCacheState& state, const DeliveryPolicyConfig& settings,
                  const PeerCacheServices& services) {
  if (!settings.peer_cache_enabled) {
    stop_server(state);
    return;
  }
  const std::string token(trim(settings.peer_cache_token));
  if (count_scalars(token) < kMinPeerCacheTokenChars) {
    stop_server(state);
    services.log(kPeerCacheLogTag, kShortTokenMessage);
    return;
  }
  const std::uint16_t port = effective_peer_cache_port(settings.peer_cache_port);
  const bool unchanged = state.running_port == port && state.running_token == token && state.server &&
                         !state.server->finished();
  if (unchanged) return;
  start_server(state, port, token, settings.peer_cache_max_mb, services);
}

}  // namespace

std::uint16_t effective_peer_cache_port(std::uint16_t port) {
  return port == 0 ? kDefaultPeerCachePort : std::clamp(port, kMinPeerCachePort, kMaxPeerCachePort);
}

std::uint64_t peer_cache_budget_bytes(std::uint64_t budget_mb) {
  return (budget_mb == 0 ? kDefaultCacheBudgetMb : clamp_cache_budget_mb(budget_mb)) * kMebibyte;
}

Result<std::optional<DeliveryPolicyConfig>> parse_reply_delivery_policy(const json::Value& value) {
  return json::read<std::optional<DeliveryPolicyConfig>>(value);
}

PeerCacheServices default_peer_cache_services() {
  return {.config_dir = agent_config_dir(),
          .executor = current_runtime_executor(),
          .log = [](std::string_view tag, std::string_view message) { append_agent_log(tag, message); }};
}

void apply_peer_cache_policy(const DeliveryPolicyConfig& settings) {
  apply_peer_cache_policy_in(settings, default_peer_cache_services());
}

void apply_peer_cache_policy_in(const DeliveryPolicyConfig& settings, const PeerCacheServices& services) {
  auto& state = peer_cache_state();
  std::lock_guard lock(state.mutex);
  apply_locked(state, settings, services);
  state.last_settings = settings;
}

void stop_peer_cache_server() {
  auto& state = peer_cache_state();
  std::lock_guard lock(state.mutex);
  stop_server(state);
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
