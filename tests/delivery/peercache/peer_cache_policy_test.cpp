#include "delivery/peercache/peer_cache_policy.hpp"

#include <gtest/gtest.h>

namespace tarvexo::delivery::peercache {
namespace {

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

TEST(DeliveryPolicy, ApplyingRecordsTheSettingsAndReportsNoServer) {
  DeliveryPolicyConfig settings{true, 19480, 200, "cache-token-0123456789", 64};
  apply_peer_cache_policy(settings);
  EXPECT_EQ(last_peer_cache_settings(), settings);
  EXPECT_FALSE(read_peer_cache_port());
}

}  // namespace
}  // namespace tarvexo::delivery::peercache
