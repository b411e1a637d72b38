#pragma once
// Package fetch for the install tasks: one installer package, named by its SHA-256,
// from the agent's own store, then at most three LAN peers, then the HTTPS origin.
// Every download streams to disk with an incremental SHA-256, a 300 MiB cap and an
// optional bandwidth limit; what a peer or the origin gave is added to the store when
// the peer cache is on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/peercache/peer_cache_policy.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::delivery {

inline constexpr std::string_view kSourceLocalCache = "local_cache";
inline constexpr std::string_view kSourceLanPeer = "lan_peer";
inline constexpr std::string_view kSourceOrigin = "origin_https";

inline constexpr std::size_t kMaxPeerUrls = 3;
inline constexpr std::size_t kMinPeerUrlBytes = 7;
inline constexpr std::size_t kMaxPeerUrlBytes = 200;
inline constexpr std::size_t kMinOriginUrlBytes = 8;
inline constexpr std::size_t kMaxOriginUrlBytes = 500;
inline constexpr std::uint64_t kMaxDownloadBytes = 314572800;
inline constexpr std::chrono::seconds kPeerConnectTimeout{3};
inline constexpr std::chrono::seconds kPeerRequestTimeout{30};
// The origin has no overall limit (a throttled package may take hours); a transfer
// that receives nothing for this long is given up.
inline constexpr std::chrono::seconds kOriginStallLimit{60};
inline constexpr std::string_view kWorkDirPrefix = "pkg-";

struct FetchedPackage {
  // A fresh private directory that the caller removes with its contents.
  std::filesystem::path work_dir{};
  // The package inside it; its SHA-256 is the expected one.
  std::filesystem::path file_path{};
  std::string source{};
};

// Time as the throttle sees it; the sleep blocks the transfer's own thread (the
// blocking pool's), never a runtime worker.
struct DownloadPacingServices {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::duration)> sleep{};
};

struct FetchServices {
  std::filesystem::path config_dir{};
  std::function<peercache::DeliveryPolicyConfig()> stored_settings = peercache::last_peer_cache_settings;
  DownloadPacingServices pacing{};
  std::chrono::seconds origin_stall_limit = kOriginStallLimit;
};

// The configuration directory and the last applied delivery settings.
FetchServices default_fetch_services();

// Fetches the package; the error texts are Turkish with `label` naming the package.
boost::asio::awaitable<Result<FetchedPackage>> fetch_package(SharedHttpClient client, std::string origin_url,
                                                             std::string expected_sha256, std::string file_name,
                                                             std::string label, std::optional<json::Value> payload);
boost::asio::awaitable<Result<FetchedPackage>> fetch_package(SharedHttpClient client, std::string origin_url,
                                                             std::string expected_sha256, std::string file_name,
                                                             std::string label, std::optional<json::Value> payload,
                                                             FetchServices services);

// The stored settings with the payload's overrides laid over them, and its peer URLs.
struct EffectiveDeliverySettings {
  peercache::DeliveryPolicyConfig settings{};
  std::vector<std::string> peer_urls{};
};
EffectiveDeliverySettings effective_delivery_settings(const peercache::DeliveryPolicyConfig& stored,
                                                      const std::optional<json::Value>& payload);

// "http://" + a private IPv4 address + ":" + port 19470..19500 + "/pkg/" + the very
// hash being fetched (either case).
bool is_valid_peer_url(std::string_view url, std::string_view expected_sha256);
// The URLs that pass, in order, at most `limit`.
std::vector<std::string> select_peer_urls(const std::vector<std::string>& urls, std::string_view expected_sha256,
                                          std::size_t limit);

// Sends the GET and streams a 2xx body into `target` (created exclusively, 0600):
// count, write, hash, then throttle to `kbps` KiB a second averaged since the start
// (0: none). A body over `max_bytes` is refused as too large (the refusal still
// names kMaxDownloadBytes). The file is left in place on every failure.
boost::asio::awaitable<Result<void>> download_with_rate_limit(SharedHttpClient client, HttpRequest request,
                                                              std::filesystem::path target,
                                                              std::string expected_sha256, std::string label,
                                                              std::uint64_t kbps, DownloadPacingServices pacing = {},
                                                              std::uint64_t max_bytes = kMaxDownloadBytes);

// A successful install's message with a line naming the cache it came from.
std::string append_package_source_note(std::string_view message, std::string_view source);

}  // namespace tarvexo::delivery
