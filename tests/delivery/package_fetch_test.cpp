#include "delivery/package_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "delivery/peercache/package_store.hpp"
#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"

namespace tarvexo::delivery {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peercache::DeliveryPolicyConfig;

const std::string kFetchedPackage = "installer package bytes";
const std::string kFetchedHash = sha256_hex(std::string_view(kFetchedPackage));

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PeerUrls, OnlyAPrivatePeerRouteForTheSameHash) {
  const std::string good = "http://10.1.2.3:19480/pkg/" + kFetchedHash;
  EXPECT_TRUE(is_valid_peer_url(good, kFetchedHash));
  EXPECT_TRUE(is_valid_peer_url("  " + good + " ", kFetchedHash));
  EXPECT_TRUE(is_valid_peer_url("http://172.16.0.1:19470/pkg/" + upper(kFetchedHash), kFetchedHash));
  EXPECT_TRUE(is_valid_peer_url("http://192.168.1.1:19500/pkg/" + kFetchedHash, " " + upper(kFetchedHash)));
  for (const std::string& url : std::initializer_list<std::string>{
           "http://10.1.2.3:19469/pkg/" + kFetchedHash,  "http://10.1.2.3:19501/pkg/" + kFetchedHash,
           "http://8.8.8.8:19480/pkg/" + kFetchedHash,   "http://172.32.0.1:19480/pkg/" + kFetchedHash,
           "http://peer.lan:19480/pkg/" + kFetchedHash,  "https://10.1.2.3:19480/pkg/" + kFetchedHash,
           "http://u@10.1.2.3:19480/pkg/" + kFetchedHash, "http://10.1.2.3:19480/pkg/" + kFetchedHash + "?x",
           "http://10.1.2.3:19480/pkg/" + kFetchedHash + "#x", "http://10.1.2.3/pkg/" + kFetchedHash,
           "http://10.1.2.3:19480/pkg/" + std::string(64, 'a'), "http://10.1.2.3:19480/pkg/" + kFetchedHash + "/x",
           "http://10.1.2/pkg/" + kFetchedHash,          "http://010.1.2.3:19480/pkg/" + kFetchedHash,
           "http://[fd00::1]:19480/pkg/" + kFetchedHash, "http://10.1.2.3:19480",
           "http://10.1.2.3:19480/pkg/ " + kFetchedHash, "http://192.168.1.1:+19500/pkg/" + kFetchedHash,
           "http://10.1.2.3:019480/pkg/" + kFetchedHash, "HTTP://10.1.2.3:19480/pkg/" + kFetchedHash,
           "http://0x0a.1.2.3:19480/pkg/" + kFetchedHash, "http://10.1.2.3:19480/pkg/" + kFetchedHash + "?",
           "http://@10.1.2.3:19480/pkg/" + kFetchedHash,
       }) {
    EXPECT_FALSE(is_valid_peer_url(url, kFetchedHash)) << url;
  }
  EXPECT_FALSE(is_valid_peer_url(good, kFetchedHash.substr(1)));
  EXPECT_EQ(select_peer_urls({"http://8.8.8.8:19480/pkg/" + kFetchedHash, good, good, good}, kFetchedHash, 2),
            (std::vector<std::string>{good, good}));
}

TEST(PeerUrls, PayloadOverrides) {
  const DeliveryPolicyConfig stored{true, 19480, 0, "stored-token", 64};
  const std::string peer = "http://10.0.0.1:19480/pkg/" + kFetchedHash;
  auto effective = effective_delivery_settings(stored, *json::parse(R"({"peer_urls":["", "  ", 5, ")" + peer +
                                                                     R"(", "a", "b", "c"]})"));
  EXPECT_EQ(effective.peer_urls, (std::vector<std::string>{peer, "a", "b"}));
  EXPECT_EQ(effective.settings, (DeliveryPolicyConfig{true, 19480, 1024, "stored-token", 64}));
  EXPECT_EQ(select_peer_urls(effective_delivery_settings(stored, *json::parse(R"({"peer_urls":["a","b","c",")" +
                                                                              peer + R"("]})"))
                                 .peer_urls,
                             kFetchedHash, kMaxPeerUrls),
            std::vector<std::string>{});

  effective = effective_delivery_settings(
      stored, *json::parse(R"({"peer_cache_token":"  new  ","bandwidth_limit_kbps":0,"peer_cache_enabled":false,)"
                           R"("peer_cache_max_mb":0})"));
  EXPECT_EQ(effective.settings, (DeliveryPolicyConfig{false, 19480, 0, "new", 0}));
  effective = effective_delivery_settings(
      stored, *json::parse(R"({"peer_cache_token":"  ","bandwidth_limit_kbps":-1,"peer_cache_enabled":1,)"
                           R"("peer_cache_max_mb":1.5,"peer_urls":"x"})"));
  EXPECT_EQ(effective.settings, (DeliveryPolicyConfig{true, 19480, 1024, "stored-token", 64}));
  EXPECT_TRUE(effective.peer_urls.empty());
  const std::pair<std::uint64_t, std::uint64_t> budgets[] = {{0, 1024}, {50, 100}, {20000, 10240}, {300, 300}};
  for (const auto& [given, used] : budgets) {
    EXPECT_EQ(effective_delivery_settings({false, 0, given, "", 0}, std::nullopt).settings.peer_cache_max_mb, used);
  }
}

TEST(PackageSourceNote, NamesOnlyTheCaches) {
  EXPECT_EQ(append_package_source_note("Kuruldu.", kSourceLocalCache), "Kuruldu.\n(kaynak: yerel önbellek)");
  EXPECT_EQ(append_package_source_note(" Kuruldu.\n", kSourceLocalCache), "Kuruldu.\n\n(kaynak: yerel önbellek)");
  EXPECT_EQ(append_package_source_note("", kSourceLanPeer), "(kaynak: LAN önbellek)");
  EXPECT_EQ(append_package_source_note("Kuruldu. ", kSourceOrigin), "Kuruldu. ");
}

class PackageFetchTest : public ::testing::Test {
 protected:
  FetchServices services(DeliveryPolicyConfig stored = {}) {
    return {.config_dir = dir_.path(), .stored_settings = [stored] { return stored; }, .pacing = {}};
  }
  Result<FetchedPackage> fetch(std::string url, std::string sha256, std::optional<json::Value> payload = {},
                               DeliveryPolicyConfig stored = {}, SharedHttpClient client = nullptr) {
    auto result = runtime_.run_until_complete(fetch_package(client, std::move(url), std::move(sha256), "package.pkg",
                                                            "Paket", std::move(payload), services(stored)),
                                              60s);
    return result;
  }
  // Work directories left behind ("pkg-" and 32 hexadecimal digits; not the store).
  std::vector<std::string> work_dirs() const {
    auto names = test::names_containing(dir_.path(), "pkg-");
    std::erase(names, "pkg-cache");
    return names;
  }
  SharedHttpClient origin_client() const {
    HttpClientConfig config;
    config.extra_root_certificates = {ca_.certificate().cert_der};
    return *make_http_client(std::move(config));
  }
  test::TestTlsOptions tls() const {
    const auto leaf = ca_.issue_localhost();
    return {leaf.cert_pem, leaf.key_pem};
  }

  test::TempDir dir_;
  test::TestCa ca_;
  Runtime runtime_;
};

TEST_F(PackageFetchTest, FromTheStoreWithoutPeersOrOrigin) {
  test::write_text_file(dir_ / "pkg-cache" / kFetchedHash, kFetchedPackage);
  auto fetched = fetch("http://plain.example/p.pkg", "  " + upper(kFetchedHash) + " ");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceLocalCache);
  EXPECT_EQ(fetched->file_path, fetched->work_dir / "package.pkg");
  EXPECT_EQ(test::read_text_file(fetched->file_path), kFetchedPackage);
  EXPECT_EQ(test::file_mode(fetched->file_path), 0600u);
  EXPECT_EQ(test::file_mode(fetched->work_dir), 0700u);
  const std::string name = fetched->work_dir.filename().string();
  EXPECT_EQ(name.size(), 4u + 32u);
  EXPECT_TRUE(name.starts_with("pkg-"));
}

TEST_F(PackageFetchTest, RefusalsAndCleanUp) {
  test::write_text_file(dir_ / "pkg-cache" / kFetchedHash, "tampered");
  auto fetched = fetch("", "");
  EXPECT_EQ(fetched.error().message, "Paket SHA-256 doğrulama özeti eksik veya geçersiz.");
  for (const std::string& url : std::initializer_list<std::string>{"https://" + std::string(493, 'a'), std::string("HTTPS://x.example/p"),
                                 std::string("https://x.example/a b"), std::string("http://x.example/p")}) {
    fetched = fetch(url, kFetchedHash);
    EXPECT_EQ(fetched.error().message, "Yalnızca geçerli HTTPS Paket bağlantıları desteklenir.") << url;
  }
  EXPECT_TRUE(work_dirs().empty());
  EXPECT_EQ(test::read_text_file(dir_ / "pkg-cache" / kFetchedHash), "tampered");

  test::TempDir real;
  fs::create_directory_symlink(real.path(), dir_ / "linked");
  auto linked = runtime_.run_until_complete(
      fetch_package(nullptr, "", kFetchedHash, "p", "MSI", std::nullopt, {.config_dir = dir_ / "linked"}), 10s);
  EXPECT_EQ(linked.error().message, "Geçici MSI dizini güvenlik nedeniyle reddedildi.");
}

TEST_F(PackageFetchTest, FromTheOriginAndIntoTheStoreWhenEnabled) {
  test::TestHttpServer origin([](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = kFetchedPackage}; },
                              tls());
  auto fetched = fetch(origin.url("/p.pkg"), kFetchedHash, *json::parse(R"({"peer_cache_enabled":true})"), {},
                       origin_client());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceOrigin);
  EXPECT_EQ(test::read_text_file(fetched->file_path), kFetchedPackage);
  EXPECT_EQ(test::read_text_file(dir_ / "pkg-cache" / kFetchedHash), kFetchedPackage);

  // The stored policy enables the store; the payload switches it off for this fetch.
  fs::remove(dir_ / "pkg-cache" / kFetchedHash);
  fetched = fetch(origin.url("/p.pkg"), kFetchedHash, *json::parse(R"({"peer_cache_enabled":false})"),
                  {true, 0, 0, "", 0}, origin_client());
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fs::exists(dir_ / "pkg-cache" / kFetchedHash));
}

TEST_F(PackageFetchTest, OriginFailures) {
  test::TestHttpServer origin(
      [](const test::TestHttpRequest& request) {
        if (request.target == "/missing") return test::TestHttpResponse{.status = 404};
        if (request.target == "/odd") return test::TestHttpResponse{.status = 299 + 700};
        return test::TestHttpResponse{.body = "other bytes"};
      },
      tls());
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/missing", "Paket indirilemedi: HTTP 404 Not Found"},
      {"/odd", "Paket indirilemedi: HTTP 999 <unknown status code>"},
      {"/other", "Paket SHA-256 imza doğrulaması başarısız; kurulum iptal edildi."},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(origin.url(c.path), kFetchedHash, std::nullopt, {}, origin_client());
    EXPECT_EQ(fetched.error().message, c.message);
  }
  auto refused = fetch("https://127.0.0.1:1/p", kFetchedHash, std::nullopt, {}, origin_client());
  EXPECT_TRUE(refused.error().message.starts_with("Paket indirme hatası: ")) << refused.error().message;
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(PackageFetchTest, TheOriginHasAStallLimitNotTheSessionTimeOut) {
  test::TestHttpServer origin(
      [](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = kFetchedPackage, .delay = 1500ms}; }, tls());
  HttpClientConfig config;
  config.timeout = 500ms;
  config.extra_root_certificates = {ca_.certificate().cert_der};
  SharedHttpClient session_client = *make_http_client(std::move(config));
  auto fetched = fetch(origin.url("/slow.pkg"), kFetchedHash, std::nullopt, {}, session_client);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->source, kSourceOrigin);

  FetchServices stalling = services();
  stalling.origin_stall_limit = 1s;
  test::TestHttpServer silent(
      [](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = kFetchedPackage, .delay = 3000ms}; }, tls());
  auto stalled = runtime_.run_until_complete(fetch_package(session_client, silent.url("/p"), kFetchedHash, "p.pkg", "Paket",
                                                           std::nullopt, std::move(stalling)),
                                             30s);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message.starts_with("Paket indirme hatası: ")) << stalled.error().message;
}

class DownloadTest : public ::testing::Test {
 protected:
  Result<void> download(const std::string& url, const std::string& sha256, std::uint64_t kbps = 0,
                         DownloadPacingServices pacing = {}, std::uint64_t max_bytes = kMaxDownloadBytes) {
    HttpClientConfig config;
    config.plain_http = PlainHttp::loopback_only;
    auto client = *make_http_client(std::move(config));
    fs::remove(dir_ / "package");
    HttpRequest request;
    request.url = url;
    auto result = runtime_.run_until_complete(download_with_rate_limit(client, std::move(request), dir_ / "package",
                                                                       sha256, "Paket", kbps, std::move(pacing),
                                                                       max_bytes),
                                              120s);
    return result;
  }
  test::TempDir dir_;
  Runtime runtime_;
};

// The boundary is the same at any cap: a 3 MiB one spares moving 1.2 GiB through the
// loopback here. The cap the agent uses is the one refused from the headers below.
constexpr std::uint64_t kSmallDownloadCap = 3 * 1024 * 1024;

TEST_F(DownloadTest, TheCapAtMostWithOrWithoutALength) {
  for (const bool chunked : {false, true}) {
    for (const std::uint64_t size : {kSmallDownloadCap, kSmallDownloadCap + 1}) {
      std::string body(size, 'z');
      const std::string digest = sha256_hex(std::string_view(body));
      test::TestHttpServer server([&](const test::TestHttpRequest&) {
        return test::TestHttpResponse{.body = body, .chunked = chunked};
      });
      auto downloaded = download(server.url("/big"), digest, 0, {}, kSmallDownloadCap);
      if (size == kSmallDownloadCap) {
        EXPECT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(fs::file_size(dir_ / "package"), size);
      } else {
        EXPECT_EQ(downloaded.error().message, "Paket dosyası 300 MB sınırını aşıyor.") << chunked;
        // A declared length is refused before the file is made.
        if (!chunked) {
          EXPECT_FALSE(fs::exists(dir_ / "package"));
        }
      }
    }
  }
}

TEST_F(DownloadTest, ThreeHundredMebibytesIsTheCapByDefault) {
  static_assert(kMaxDownloadBytes == 300ull * 1024 * 1024);
  // One byte over the real cap, declared: refused from the headers, nothing is made.
  test::TestHttpResponse over{.body = std::string(kMaxDownloadBytes + 1, 'z')};
  over.cut_after_headers = true;
  test::TestHttpServer server([&](const test::TestHttpRequest&) { return over; });
  auto downloaded = download(server.url("/big"), std::string(64, '0'));
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "Paket dosyası 300 MB sınırını aşıyor.");
  EXPECT_FALSE(fs::exists(dir_ / "package"));
}

TEST_F(DownloadTest, ThrottlesToTheAverageRate) {
  const std::string body(10 * 1024, 'r');
  test::TestHttpServer server([&](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = body}; });
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  auto slept = std::make_shared<std::chrono::steady_clock::duration>();
  DownloadPacingServices pacing{.now = [clock] { return *clock; },
                        .sleep = [clock, slept](std::chrono::steady_clock::duration d) {
                          *clock += d;
                          *slept += d;
                        }};
  ASSERT_TRUE(download(server.url("/"), sha256_hex(std::string_view(body)), 1, pacing));
  // 10 KiB at 1 KiB a second: ten seconds in all, whatever the chunks were.
  EXPECT_NEAR(std::chrono::duration<double>(*slept).count(), 10.0, 0.001);
  *slept = {};
  ASSERT_TRUE(download(server.url("/"), sha256_hex(std::string_view(body)), 0, pacing));
  EXPECT_EQ(*slept, std::chrono::steady_clock::duration{});
}

TEST_F(DownloadTest, AnExistingTargetIsNotOverwritten) {
  test::TestHttpServer server([&](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = kFetchedPackage}; });
  HttpClientConfig config;
  config.plain_http = PlainHttp::loopback_only;
  auto client = *make_http_client(std::move(config));
  test::write_text_file(dir_ / "package", "mine");
  HttpRequest request;
  request.url = server.url("/");
  auto result = runtime_.run_until_complete(
      download_with_rate_limit(client, std::move(request), dir_ / "package", kFetchedHash, "Paket", 0), 10s);
  EXPECT_TRUE(result.error().message.starts_with("Geçici Paket dosyası açılamadı: "));
  EXPECT_EQ(test::read_text_file(dir_ / "package"), "mine");
}

}  // namespace
}  // namespace tarvexo::delivery
