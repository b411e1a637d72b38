#include "delivery/package_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cerrno>
#include <limits>
#include <memory>
#include <thread>

#include "foundation/ip_prefix.hpp"
#include "delivery/peercache/package_store.hpp"
#include "delivery/peercache/peer_cache_server.hpp"
#include "foundation/crypto.hpp"
#include "host/directories.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "host/http_client.hpp"
#include "host/url.hpp"

namespace tarvexo::delivery {
namespace fs = std::filesystem;
using peercache::DeliveryPolicyConfig;

namespace {

constexpr std::array<UrlScheme, 1> kPeerSchemes{{{"http"}}};
constexpr UrlRules kPeerUrlRules{.schemes = kPeerSchemes, .other_schemes = false, .scheme_when_missing = {}};
constexpr std::string_view kOriginScheme = "https://";
constexpr std::string_view kPeerPathPrefix = "/pkg/";
constexpr std::uint16_t kMinPeerPort = 19470;
constexpr std::uint16_t kMaxPeerPort = 19500;
constexpr std::size_t kWorkDirRandomBytes = 16;
constexpr mode_t kWorkDirMode = 0700;
constexpr mode_t kPackageFileMode = 0600;
constexpr std::uint64_t kBytesPerKib = 1024;

// The message with its "{}" places filled in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  auto value = values.begin();
  while (true) {
    const std::size_t place = pattern.find("{}");
    if (place == std::string_view::npos || value == values.end()) break;
    text.append(pattern.substr(0, place)).append(*value++);
    pattern.remove_prefix(place + 2);
  }
  return text.append(pattern);
}

std::string with_label(std::string_view pattern, std::string_view label) { return fill(pattern, {label}); }

std::string too_large(std::string_view label) { return with_label("{} dosyası 300 MB sınırını aşıyor.", label); }

bool has_blank_or_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_valid_origin_url(std::string_view url) {
  return url.size() >= kMinOriginUrlBytes && url.size() <= kMaxOriginUrlBytes && url.starts_with(kOriginScheme) &&
         !has_blank_or_control(url);
}

std::string random_work_dir_name() {
  std::array<std::uint8_t, kWorkDirRandomBytes> bytes{};
  random_bytes(bytes);
  return std::string(kWorkDirPrefix) + hex_encode(bytes);
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The sink's state: the file, the digest and the count of one download.
struct PackageSink {
  fs::path target;
  std::string label;
  std::uint64_t kbps = 0;
  DownloadPacing pacing;
  std::uint64_t max_bytes = kMaxDownloadBytes;
  UniqueFd file;
  Sha256Hasher hasher;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point start{};
  bool answered = false;
  // The sink's own refusal, which ends the transfer and is the download's error.
  std::optional<std::string> refusal;

  Result<void> open() {
    answered = true;
    file = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPackageFileMode));
    if (!file.is_open()) return fail(fill("Geçici {} dosyası açılamadı: {}", {label, errno_text(errno)}));
    start = pacing.now();
    return {};
  }

  Result<void> take(std::span<const std::uint8_t> bytes) {
    Result<void> taken = take_checked(bytes);
    if (!taken) refusal = taken.error().message;
    return taken;
  }

  Result<void> take_checked(std::span<const std::uint8_t> bytes) {
    if (!answered) {
      if (auto opened = open(); !opened) return opened;
    }
    if (bytes.empty()) return {};
    received = bytes.size() > std::numeric_limits<std::uint64_t>::max() - received
                   ? std::numeric_limits<std::uint64_t>::max()
                   : received + bytes.size();
    if (received > max_bytes) return fail(too_large(label));
    if (auto written = write_all(file.get(), as_text(bytes)); !written) {
      return fail(fill("Geçici {} dosyası yazılamadı: {}", {label, written.error().message}));
    }
    hasher.update(bytes);
    throttle();
    return {};
  }

  void throttle() {
    if (kbps == 0) return;
    const std::chrono::duration<double> wanted(static_cast<double>(received) /
                                               (static_cast<double>(kbps) * static_cast<double>(kBytesPerKib)));
    const auto elapsed = pacing.now() - start;
    if (elapsed >= wanted) return;
    const auto rest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wanted - elapsed);
    if (pacing.sleep) {
      pacing.sleep(rest);
    } else {
      std::this_thread::sleep_for(rest);
    }
  }
};

Result<void> finish_download(PackageSink& sink, const Result<HttpResponse>& response, std::string_view expected) {
  if (sink.refusal) return fail(*sink.refusal);
  if (!response) {
    if (response.error().kind == ErrorKind::body_over_cap) return fail(too_large(sink.label));
    if (sink.answered) return fail(fill("{} okunamadı: {}", {sink.label, response.error().message}));
    return fail(fill("{} indirme hatası: {}", {sink.label, response.error().message}));
  }
  if (!is_success_status(response->status)) {
    return fail(fill("{} indirilemedi: HTTP {}", {sink.label, status_with_reason(response->status)}));
  }
  // The client tells the sink of every 2xx answer; should it not, the file is made here.
  if (!sink.answered) {
    if (auto opened = sink.open(); !opened) return opened;
  }
  const std::string digest = hex_encode(sink.hasher.finish());
  sink.file.close();
  if (!equals_ignore_ascii_case(digest, expected)) {
    return fail(with_label("{} SHA-256 imza doğrulaması başarısız; kurulum iptal edildi.", sink.label));
  }
  return {};
}

Result<SharedHttpClient> make_peer_client() {
  HttpClientConfig config;
  config.timeout = kPeerRequestTimeout;
  config.connect_timeout = kPeerConnectTimeout;
  config.follow_redirects = false;
  config.plain_http = PlainHttp::allowed;
  config.max_response_bytes = kMaxDownloadBytes;
  return make_http_client(std::move(config));
}

std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::vector<std::string> payload_peer_urls(const json::Value& urls) {
  std::vector<std::string> taken;
  for (const auto& entry : urls) {
    if (taken.size() == kMaxPeerUrls) break;
    if (!entry.is_string()) continue;
    const std::string_view url = trim(entry.get_ref<const std::string&>());
    if (!url.empty()) taken.emplace_back(url);
  }
  return taken;
}

std::uint64_t normalised_budget_mb(std::uint64_t budget_mb) {
  return budget_mb == 0 ? peercache::kDefaultCacheBudgetMb : peercache::clamp_cache_budget_mb(budget_mb);
}

// The work directory; none with the error text when it cannot be made safely.
Result<fs::path> make_work_dir(const fs::path& config_dir, std::string_view label) {
  const fs::path work_dir = config_dir / random_work_dir_name();
  std::error_code error;
  fs::create_directories(work_dir, error);
  if (error) return fail(fill("Geçici {} dizini oluşturulamadı: {}", {label, error.message()}));
  ::chmod(work_dir.c_str(), kWorkDirMode);
  if (path_has_symlink_component(work_dir)) {
    remove_tree(work_dir);
    return fail(with_label("Geçici {} dizini güvenlik nedeniyle reddedildi.", label));
  }
  return work_dir;
}

bool take_from_store(const fs::path& config_dir, const std::string& sha256, const fs::path& file_path) {
  const fs::path entry = config_dir / peercache::kPackageCacheDirName / sha256;
  auto verified = peercache::verify_file_sha256(entry, sha256);
  if (!verified || !*verified) return false;
  std::error_code error;
  if (!fs::copy_file(entry, file_path, error) || error) {
    remove_file(file_path);
    return false;
  }
  // The copy is the agent's own; a mode change that could not be made on it as the
  // single-named regular file it should be leaves it unused.
  if (!set_file_mode(file_path, kPackageFileMode)) {
    remove_file(file_path);
    return false;
  }
  return true;
}

// Store errors are not the fetch's: the package is there either way.
boost::asio::awaitable<void> keep_in_store(const DeliveryPolicyConfig& settings, fs::path config_dir,
                                           fs::path file_path, std::string sha256) {
  if (!settings.peer_cache_enabled) co_return;
  auto job = [config_dir = std::move(config_dir), file_path = std::move(file_path), sha256 = std::move(sha256),
              budget = settings.peer_cache_max_mb] {
    peercache::store_package_in_cache(config_dir, file_path, sha256, budget);
  };
  (void)co_await run_blocking(std::move(job));
}

}  // namespace

EffectiveDeliverySettings effective_delivery_settings(const DeliveryPolicyConfig& stored,
                                                      const std::optional<json::Value>& payload) {
  EffectiveDeliverySettings effective{stored, {}};
  effective.settings.peer_cache_max_mb = normalised_budget_mb(stored.peer_cache_max_mb);
  if (!payload || !payload->is_object()) return effective;
  const json::Value& object = *payload;
  if (const auto* urls = json::find_member(object, "peer_urls"); urls && urls->is_array()) {
    effective.peer_urls = payload_peer_urls(*urls);
  }
  if (const auto* token = json::find_member(object, "peer_cache_token"); token && token->is_string()) {
    const std::string_view trimmed = trim(token->get_ref<const std::string&>());
    if (!trimmed.empty()) effective.settings.peer_cache_token = std::string(trimmed);
  }
  if (const auto* kbps = json::find_member(object, "bandwidth_limit_kbps"); kbps) {
    if (auto value = non_negative_integer(*kbps)) effective.settings.bandwidth_limit_kbps = *value;
  }
  if (const auto* enabled = json::find_member(object, "peer_cache_enabled"); enabled && enabled->is_boolean()) {
    effective.settings.peer_cache_enabled = enabled->get<bool>();
  }
  if (const auto* budget = json::find_member(object, "peer_cache_max_mb"); budget) {
    if (auto value = non_negative_integer(*budget)) effective.settings.peer_cache_max_mb = *value;
  }
  return effective;
}

bool is_valid_peer_url(std::string_view url, std::string_view expected_sha256) {
  const std::string_view expected = trim(expected_sha256);
  if (!is_sha256_hex(expected)) return false;
  url = trim(url);
  if (url.size() < kMinPeerUrlBytes || url.size() > kMaxPeerUrlBytes) return false;
  const auto parts = read_url(url, kPeerUrlRules);
  // Only the peer cache's own route, written in the one form the reader writes back
  // (no "10.1", octal or "+" port forms): a private IPv4 host, a port of the peers'
  // range, no user information, query or fragment.
  if (!parts || parts->url != url || parts->has_user_info || parts->query || parts->fragment) return false;
  if (!parts->port_written || *parts->port < kMinPeerPort || *parts->port > kMaxPeerPort) return false;
  const auto host = read_ip_address(parts->host);
  if (!host || !is_private_ipv4(*host)) return false;
  if (!parts->path.starts_with(kPeerPathPrefix)) return false;
  return equals_ignore_ascii_case(std::string_view(parts->path).substr(kPeerPathPrefix.size()), expected);
}

std::vector<std::string> select_peer_urls(const std::vector<std::string>& urls, std::string_view expected_sha256,
                                          std::size_t limit) {
  std::vector<std::string> selected;
  for (const auto& url : urls) {
    if (selected.size() == limit) break;
    if (is_valid_peer_url(url, expected_sha256)) selected.emplace_back(trim(url));
  }
  return selected;
}

boost::asio::awaitable<Result<void>> download_with_rate_limit(SharedHttpClient client, HttpRequest request,
                                                              fs::path target, std::string expected_sha256,
                                                              std::string label, std::uint64_t kbps,
                                                              DownloadPacing pacing, std::uint64_t max_bytes) {
  auto sink = std::make_shared<PackageSink>();
  sink->target = std::move(target);
  sink->label = std::move(label);
  sink->kbps = kbps;
  sink->pacing = std::move(pacing);
  sink->max_bytes = max_bytes;
  request.max_response_bytes = max_bytes;
  HttpBodySink body_sink = [sink](std::span<const std::uint8_t> bytes) { return sink->take(bytes); };
  Result<HttpResponse> response = co_await async_send(std::move(client), std::move(request), std::move(body_sink));
  co_return finish_download(*sink, response, expected_sha256);
}

std::string append_package_source_note(std::string_view message, std::string_view source) {
  std::string_view note;
  if (source == kSourceLocalCache) note = "(kaynak: yerel önbellek)";
  if (source == kSourceLanPeer) note = "(kaynak: LAN önbellek)";
  if (note.empty()) return std::string(message);
  return std::string(trim(std::string(message) + "\n" + std::string(note)));
}

FetchEnvironment default_fetch_environment() { return FetchEnvironment{.config_dir = agent_config_dir()}; }

boost::asio::awaitable<Result<FetchedPackage>> fetch_package(SharedHttpClient client, std::string origin_url,
                                                             std::string expected_sha256, std::string file_name,
                                                             std::string label, std::optional<json::Value> payload) {
  co_return co_await fetch_package(std::move(client), std::move(origin_url), std::move(expected_sha256),
                                   std::move(file_name), std::move(label), std::move(payload),
                                   default_fetch_environment());
}

boost::asio::awaitable<Result<FetchedPackage>> fetch_package(SharedHttpClient client, std::string origin_url,
                                                             std::string expected_sha256, std::string file_name,
                                                             std::string label, std::optional<json::Value> payload,
                                                             FetchEnvironment environment) {
  const EffectiveDeliverySettings effective = effective_delivery_settings(environment.stored_settings(), payload);
  const std::string sha256 = ascii_lowercase(trim(expected_sha256));
  if (!is_sha256_hex(sha256)) {
    co_return fail(with_label("{} SHA-256 doğrulama özeti eksik veya geçersiz.", label));
  }
  const fs::path& config_dir = environment.config_dir;
  if (path_has_symlink_component(config_dir)) {
    co_return fail(with_label("Geçici {} dizini güvenlik nedeniyle reddedildi.", label));
  }
  auto work_dir_job = [config_dir, label] { return make_work_dir(config_dir, label); };
  Result<fs::path> work_dir = co_await run_blocking(std::move(work_dir_job));
  if (!work_dir) co_return fail(work_dir.error());
  FetchedPackage fetched{*work_dir, *work_dir / file_name, {}};

  auto store_job = [config_dir, sha256, file_path = fetched.file_path] {
    return take_from_store(config_dir, sha256, file_path);
  };
  if (auto taken = co_await run_blocking(std::move(store_job)); taken && *taken) {
    fetched.source = kSourceLocalCache;
    co_return fetched;
  }

  const DeliveryPolicyConfig& settings = effective.settings;

  const std::vector<std::string> peers = select_peer_urls(effective.peer_urls, sha256, kMaxPeerUrls);
  Result<SharedHttpClient> peer_client = peers.empty() ? fail("no peers") : make_peer_client();
  if (peer_client && is_valid_header_value(settings.peer_cache_token)) {
    for (const auto& url : peers) {
      HttpRequest request;
      request.url = url;
      if (!settings.peer_cache_token.empty()) {
        request.headers.push_back({std::string(peercache::kCacheTokenHeader), settings.peer_cache_token});
      }
      Result<void> downloaded = co_await download_with_rate_limit(*peer_client, std::move(request),
                                                                  fetched.file_path, sha256, label, 0,
                                                                  environment.pacing);
      if (!downloaded) {
        remove_file(fetched.file_path);
        continue;
      }
      co_await keep_in_store(settings, config_dir, fetched.file_path, sha256);
      fetched.source = kSourceLanPeer;
      co_return fetched;
    }
  }

  const std::string_view origin = trim(origin_url);
  if (!is_valid_origin_url(origin)) {
    remove_tree(fetched.work_dir);
    co_return fail(with_label("Yalnızca geçerli HTTPS {} bağlantıları desteklenir.", label));
  }
  if (!client) {
    remove_tree(fetched.work_dir);
    co_return fail(fill("{} indirme hatası: {}", {label, "http client unavailable"}));
  }
  HttpRequest request;
  request.url = std::string(origin);
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = environment.origin_stall_limit;
  Result<void> downloaded = co_await download_with_rate_limit(client, std::move(request), fetched.file_path, sha256,
                                                              label, settings.bandwidth_limit_kbps,
                                                              environment.pacing);
  if (!downloaded) {
    remove_tree(fetched.work_dir);
    co_return fail(downloaded.error());
  }
  co_await keep_in_store(settings, config_dir, fetched.file_path, sha256);
  fetched.source = kSourceOrigin;
  co_return fetched;
}

}  // namespace tarvexo::delivery
