// The relay session of this build checks its request and then reports that it cannot
// start a shell: never statistics of a session that did not happen.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/runtime.hpp"
#include "remote/pty_relay.hpp"

namespace tarvexo::remote {
namespace {

using namespace std::chrono_literals;

TEST(PtyRelay, RefusesWithTheTextOfTheFirstFailedStep) {
  struct Case {
    PtySessionRequest request;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {{"WSS://r/ws/pty", "t", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{"https://r/ws/pty", "  ", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{" wss://r/ws/pty ", " \t", std::nullopt, 80, 24}, "PTY oturum bileti eksik."},
      {{"ws://127.0.0.1/ws/pty", "t", std::nullopt, 80, 24}, "PTY başlatılamadı: "},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    auto outcome = runtime.run_until_complete(run_pty_relay_session(c.request), 10s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with(c.expected_prefix)) << outcome.error().message;
  }
}

}  // namespace
}  // namespace tarvexo::remote
