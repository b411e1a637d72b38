// One bounded read of a syslog connection, over a stream and a timer whose
// completions the test orders itself: no real socket, no real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <tuple>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "collectors/syslog/syslog_read.hpp"

namespace tarvexo::collectors::syslog {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// When an operation completes: after this many turns of the event loop, or never
// unless it is cancelled.
constexpr int kNever = -1;

// Completes `handler` with `result` after `hops` posts; one that never completes on
// its own completes with `aborted` when cancelled. One that does complete ignores a
// cancellation, as an operation that has already finished in the kernel does.
template <class Handler, class Result>
void complete_after(asio::io_context& io, int hops, Handler handler, Result result, Result aborted) {
  auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
  if (hops == kNever) {
    auto slot = asio::get_associated_cancellation_slot(**held);
    if (slot.is_connected()) {
      slot.assign([&io, held, aborted](asio::cancellation_type) {
        asio::post(io, [held, aborted] {
          std::apply(std::move(**held), aborted);
          held->reset();
        });
      });
    }
    return;
  }
  // Each pending post holds the step; the step itself holds only a weak reference.
  auto step = std::make_shared<std::function<void(int)>>();
  std::weak_ptr<std::function<void(int)>> weak = step;
  *step = [&io, held, weak, result](int left) {
    if (left > 0) {
      asio::post(io, [strong = weak.lock(), left] { (*strong)(left - 1); });
      return;
    }
    std::apply(std::move(**held), result);
    held->reset();
  };
  (*step)(hops);
}

struct FakeStream {
  asio::io_context& io;
  int hops = 1;
  error_code error{};
  std::string data{};

  template <class Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffer](auto handler) {
          const std::size_t n = std::min(buffer.size(), data.size());
          if (hops != kNever) std::memcpy(buffer.data(), data.data(), n);
          complete_after(io, hops, std::move(handler), std::tuple{error, n},
                         std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}});
        },
        token);
  }
};

struct FakeTimer {
  asio::io_context& io;
  int hops = 1;
  std::chrono::steady_clock::duration limit{};

  void expires_after(std::chrono::steady_clock::duration after) { limit = after; }
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          complete_after(io, hops, std::move(handler), std::tuple{error_code{}},
                         std::tuple{error_code(asio::error::operation_aborted)});
        },
        token);
  }
};

TEST(SyslogRead, EveryCompletedReadIsAccountedForWhateverFinishesFirst) {
  struct Case {
    const char* name;
    int read_hops;
    error_code read_error;
    int timer_hops;
    ReadEnd end;
    std::size_t bytes;
  };
  const Case cases[] = {
      // The timer's completion is handled first, the read's right after: its bytes count.
      {"read and timer complete together", 2, {}, 1, ReadEnd::data, 5},
      {"read well before the limit", 1, {}, kNever, ReadEnd::data, 5},
      {"read first, timer right after", 1, {}, 2, ReadEnd::data, 5},
      {"nothing to read", kNever, {}, 1, ReadEnd::timed_out, 0},
      {"peer closed", 1, asio::error::eof, kNever, ReadEnd::ended, 0},
      {"reset", 1, asio::error::connection_reset, kNever, ReadEnd::failed, 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    const bool carries_data = !c.read_error;
    FakeStream stream{io, c.read_hops, c.read_error, carries_data ? "hello" : ""};
    FakeTimer timer{io, c.timer_hops};
    std::array<char, 16> buffer{};
    std::optional<ReadOutcome> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome = co_await read_some_within(stream, timer, asio::buffer(buffer), std::chrono::seconds(60));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->end, c.end) << c.name;
    EXPECT_EQ(outcome->bytes, c.bytes) << c.name;
    if (c.bytes > 0) EXPECT_EQ(std::string(buffer.data(), outcome->bytes), "hello") << c.name;
    EXPECT_EQ(timer.limit, std::chrono::seconds(60)) << c.name;
  }
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
