#include "collectors/bind_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tarvexo::collectors {
namespace {
namespace asio = boost::asio;

TEST(ResolveBindAddress, LiteralsNamesAndRefusals) {
  auto v4 = resolve_bind_address("0.0.0.0:514");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->port, 514);
  EXPECT_EQ(v4->addresses, (std::vector<asio::ip::address>{asio::ip::make_address("0.0.0.0")}));

  auto v6 = resolve_bind_address("[::1]:6514");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->port, 6514);
  EXPECT_EQ(v6->addresses, (std::vector<asio::ip::address>{asio::ip::make_address("::1")}));

  auto named = resolve_bind_address("localhost:0");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_FALSE(named->addresses.empty());
  for (const auto& address : named->addresses) EXPECT_TRUE(address.is_loopback()) << address.to_string();

  struct Refused {
    const char* text;
    const char* error;
  };
  for (auto [text, error] : {Refused{"514", "invalid socket address"}, Refused{"0.0.0.0:", "invalid port value"},
                             Refused{"0.0.0.0:65536", "invalid port value"}, Refused{"0.0.0.0:+5", "invalid port value"},
                             Refused{"[::1]514", "invalid socket address"}}) {
    auto result = resolve_bind_address(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, error) << text;
  }
}

TEST(BindSockets, TakenAddressGivesTheSystemError) {
  asio::io_context context;
  auto targets = resolve_bind_address("127.0.0.1:0");
  ASSERT_TRUE(targets);
  auto first = bind_udp_socket(context.get_executor(), *targets);
  ASSERT_TRUE(first) << first.error().message;
  BindTargets taken{targets->addresses, first->local_endpoint().port()};
  auto second = bind_udp_socket(context.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Address already in use");

  auto listener = bind_tcp_listener(context.get_executor(), *targets);
  ASSERT_TRUE(listener) << listener.error().message;
  auto again = bind_tcp_listener(context.get_executor(), {targets->addresses, listener->local_endpoint().port()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Address already in use");

  auto nowhere = bind_tcp_listener(context.get_executor(), BindTargets{});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "could not resolve to any address");
}

}  // namespace
}  // namespace tarvexo::collectors
