#include "delivery/peercache/peer_cache_policy.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "delivery/peercache/package_store.hpp"
#include "foundation/runtime.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::delivery::peercache {
namespace {
namespace fs = std::filesystem;

TEST(DeliveryPolicy, ReplySectionForms) {
  auto absent = parse_reply_delivery_policy(json::Value(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto empty = parse_reply_delivery_policy(json::Value::object());
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, DeliveryPolicyConfig{});

  auto array = parse_reply_delivery_policy(*json::parse(R"([true,19485])"));
  ASSERT_TRUE(array && *array);
  EXPECT_TRUE((*array)->peer_cache_enabled);
  EXPECT_EQ((*array)->peer_cache_port, 19485);

  for (const char* text : {R"({"peer_cache_port":65536})", R"({"peer_cache_port":-1})",
                           R"({"peer_cache_port":19471.5})", R"({"peer_cache_enabled":1})",
                           R"({"peer_cache_token":null})", R"([false,0,0,"",0,0])"}) {
    EXPECT_FALSE(parse_reply_delivery_policy(*json::parse(text))) << text;
  }
}

TEST(DeliveryPolicy, PortAndBudgetClamps) {
  const std::pair<std::uint16_t, std::uint16_t> ports[] = {
      {0, 19471}, {1, 19470}, {19469, 19470}, {19485, 19485}, {19500, 19500}, {19501, 19500}, {65535, 19500}};
  for (const auto& [given, used] : ports) EXPECT_EQ(effective_peer_cache_port(given), used) << given;
  const std::pair<std::uint64_t, std::uint64_t> budgets[] = {
      {0, 1024}, {1, 100}, {50, 100}, {100, 100}, {5000, 5000}, {20000, 10240}};
  for (const auto& [given, mib] : budgets) EXPECT_EQ(peer_cache_budget_bytes(given), mib * kMebibyte) << given;
}

struct LogRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
};

class PeerCacheApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override { apply_peer_cache_policy_in(DeliveryPolicyConfig{}, services()); }

  PeerCacheServices services(bool with_runtime = true) {
    return {.config_dir = dir_.path(),
            .executor = with_runtime ? std::optional(runtime_.executor()) : std::nullopt,
            .log = [log = log_](std::string_view tag, std::string_view message) {
              std::lock_guard lock(log->mutex);
              log->lines.push_back(std::string(tag) + " " + std::string(message));
            }};
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
  }
  void add_old_package(char fill, std::uint64_t mib) {
    const fs::path file = dir_ / "pkg-cache" / std::string(64, fill);
    test::write_text_file(file, "");
    fs::resize_file(file, mib * kMebibyte);
  }

  test::TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<LogRecord> log_ = std::make_shared<LogRecord>();
};

TEST_F(PeerCacheApplyTest, ShortTokenRunsNoServerButKeepsTheSettings) {
  const DeliveryPolicyConfig settings{true, 19480, 200, "  fifteen-chars  ", 64};
  apply_peer_cache_policy_in(settings, services());
  apply_peer_cache_policy_in(settings, services());
  EXPECT_EQ(last_peer_cache_settings(), settings);
  EXPECT_FALSE(read_peer_cache_port());
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "peercache " + std::string(kShortTokenMessage)));
}

TEST_F(PeerCacheApplyTest, NoRuntimeMeansNoServer) {
  apply_peer_cache_policy_in({true, 19480, 200, "cache-token-0123456789", 0}, services(false));
  EXPECT_FALSE(read_peer_cache_port());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(PeerCacheApplyTest, StartsKeepsRestartsAndStops) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  const DeliveryPolicyConfig settings{true, 0, 100, "cache-token-0123456789", 0};
  apply_peer_cache_policy_in(settings, services());
  EXPECT_EQ(read_peer_cache_port(), 19471);

  // Keeping the server does not evict; a restart (new token, same port) does.
  add_old_package('a', 150);
  apply_peer_cache_policy_in(settings, services());
  EXPECT_TRUE(fs::exists(dir_ / "pkg-cache" / std::string(64, 'a')));
  DeliveryPolicyConfig new_token = settings;
  new_token.peer_cache_token = "another-token-0123456789";
  apply_peer_cache_policy_in(new_token, services());
  EXPECT_EQ(read_peer_cache_port(), 19471);
  EXPECT_FALSE(fs::exists(dir_ / "pkg-cache" / std::string(64, 'a')));

  apply_peer_cache_policy_in(DeliveryPolicyConfig{}, services());
  EXPECT_FALSE(read_peer_cache_port());
  EXPECT_EQ(last_peer_cache_settings(), DeliveryPolicyConfig{});
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(PeerCacheApplyTest, ABusyPortIsLoggedEachTime) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::tcp::v4(), 19500});
  const DeliveryPolicyConfig settings{true, 60000, 0, "cache-token-0123456789", 0};
  apply_peer_cache_policy_in(settings, services());
  apply_peer_cache_policy_in(settings, services());
  EXPECT_FALSE(read_peer_cache_port());
  EXPECT_EQ(log_lines(), std::vector<std::string>(2, "peercache LAN peer cache port 19500 dinlenemedi"));
}

}  // namespace
}  // namespace tarvexo::delivery::peercache
