#include "foundation/accept_loop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // how long a test waits for something that should happen

// A connection the loop handed to its server, kept with its permit until the test
// drops it.
struct Served {
  tcp::socket socket;
  Permit permit;
};

// One listener on loopback whose loop runs on a single-threaded context, so that
// every step happens where the test drives it.
struct Rig {
  asio::io_context context;
  tcp::acceptor listener{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<PermitPool> permits;
  std::vector<Served> served;
  std::optional<error_code> ended;

  // A coroutine of its own, not a lambda's: its arguments live in its frame.
  static asio::awaitable<void> run_loop(Rig* rig, AcceptErrorRule rule, ServeConnection serve,
                                        AdmitConnection admit) {
    rig->ended = co_await run_accept_loop(rig->listener, rig->permits, rule, std::move(serve), std::move(admit));
  }

  explicit Rig(std::uint64_t count) : permits(PermitPool::create(count)) {}

  void start(AcceptErrorRule rule, AdmitConnection admit) {
    auto serve = [this](tcp::socket socket, Permit permit) -> asio::awaitable<void> {
      served.push_back(Served{std::move(socket), std::move(permit)});
      co_return;
    };
    asio::co_spawn(context, run_loop(this, rule, std::move(serve), std::move(admit)), asio::detached);
  }

  // Runs the context until `done` holds or the patience runs out.
  template <class Done>
  void run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      context.run_for(10ms);
      if (context.stopped()) context.restart();
    }
  }

  // Whether the server side closed the client's connection without sending anything;
  // the loop runs meanwhile.
  bool closed_unread(tcp::socket& client) {
    client.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      char byte = 0;
      error_code error;
      (void)client.read_some(asio::buffer(&byte, 1), error);
      if (error != asio::error::would_block) return error == asio::error::eof || error == asio::error::connection_reset;
      context.run_for(10ms);
      if (context.stopped()) context.restart();
    }
    return false;
  }

  tcp::socket connect(asio::io_context& client_side) {
    tcp::socket client(client_side);
    client.connect(listener.local_endpoint());
    return client;
  }
};


TEST(AcceptLoop, AConnectionTheFilterRefusesIsClosedAndTakesNoPermit) {
  Rig rig(1);
  asio::io_context client_side;
  tcp::socket refused = rig.connect(client_side);
  tcp::socket admitted = rig.connect(client_side);
  const auto refused_port = refused.local_endpoint().port();
  std::vector<std::uint16_t> asked;
  rig.start(AcceptErrorRule::retry_transient, [&](const tcp::socket& socket) {
    error_code error;
    const auto port = socket.remote_endpoint(error).port();
    asked.push_back(port);
    // The filter is asked before a permit is taken: the only permit is still free.
    EXPECT_EQ(rig.permits->available(), 1u);
    return !error && port != refused_port;
  });
  rig.run_until([&] { return rig.served.size() == 1; });

  ASSERT_EQ(rig.served.size(), 1u);
  EXPECT_EQ(rig.served.front().socket.remote_endpoint().port(), admitted.local_endpoint().port());
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(rig.permits->available(), 0u);
  EXPECT_TRUE(rig.closed_unread(refused));
  rig.served.clear();
  EXPECT_EQ(rig.permits->available(), 1u);
}

TEST(AcceptLoop, AConnectionOverTheLimitIsClosedAtOnce) {
  Rig rig(1);
  asio::io_context client_side;
  tcp::socket first = rig.connect(client_side);
  tcp::socket second = rig.connect(client_side);
  rig.start(AcceptErrorRule::stop, {});
  rig.run_until([&] { return rig.served.size() == 1; });
  ASSERT_EQ(rig.served.size(), 1u);
  EXPECT_TRUE(rig.closed_unread(second));
  // The permit comes back when the served connection drops it, and the loop goes on.
  rig.served.clear();
  tcp::socket third = rig.connect(client_side);
  rig.run_until([&] { return rig.served.size() == 1; });
  ASSERT_EQ(rig.served.size(), 1u);
  EXPECT_EQ(rig.served.front().socket.remote_endpoint().port(), third.local_endpoint().port());
}

TEST(AcceptLoop, ClosingTheListenerEndsTheLoopWithThatError) {
  for (auto rule : {AcceptErrorRule::retry_transient, AcceptErrorRule::stop}) {
    Rig rig(1);
    rig.start(rule, {});
    rig.context.poll();
    rig.listener.close();
    rig.run_until([&] { return rig.ended.has_value(); });
    ASSERT_TRUE(rig.ended.has_value());
    EXPECT_EQ(*rig.ended, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace tarvexo
