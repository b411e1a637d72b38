// The shell on its pseudo-terminal: a real shell, real terminal, real exits.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/runtime.hpp"
#include "remote/pty_session.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

TEST(PtySession, PicksTheShellByNameAndWhatExists) {
  struct Case {
    std::optional<std::string> name;
    std::vector<std::string_view> present;
    Argv expected;
  };
  const Case cases[] = {
      {"sh", {}, {"/bin/sh"}},
      {" ZsH\n", {"/bin/zsh", "/bin/bash"}, {"/bin/zsh", "-i"}},
      {"zsh", {"/usr/bin/zsh", "/bin/bash"}, {"/usr/bin/zsh", "-i"}},
      {"zsh", {"/bin/bash"}, {"/bin/bash", "-i"}},
      {"zsh", {}, {"/bin/sh"}},
      {"fish", {"/bin/bash", "/bin/zsh"}, {"/bin/bash", "-i"}},
      {std::nullopt, {"/bin/bash"}, {"/bin/bash", "-i"}},
      {"", {}, {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    test::TempSystemRoot root;
    for (auto path : c.present) test::write_text_file(root.path() / path.substr(1), "");
    EXPECT_EQ(resolve_shell_path(c.name), c.expected) << c.name.value_or("(none)");
  }
}

// Everything the shell printed until its output ended.
asio::awaitable<std::string> read_all_output(PtySession& session) {
  std::string text;
  for (;;) {
    auto [ec, chunk] = co_await session.output->async_receive(kAsTuple);
    if (ec) co_return text;
    text.append(chunk.begin(), chunk.end());
  }
}

template <class Body>
auto run_on_strand(Runtime& runtime, Body body) {
  auto strand = asio::make_strand(runtime.executor());
  return runtime.run_until_complete(asio::co_spawn(strand, body(asio::any_io_executor(strand)), asio::use_awaitable),
                                    20s);
}

TEST(PtySession, RunsTheShellAsSessionLeaderOnTheTerminal) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    const Argv argv{"/bin/sh", "-c",
                    "stty size; echo \"$TERM\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader; "
                    "tty; exit 3"};
    auto session = start_pty_session(strand, argv, 77, 22);
    if (!session) co_return "start: " + session.error().message;
    std::string text = co_await read_all_output(*session);
    auto code = co_await wait_pty_child_exit(*session);
    co_return text + "code=" + (code ? std::to_string(*code) : "none");
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_NE(outcome->find("22 77\r\n"), std::string::npos) << *outcome;
  EXPECT_NE(outcome->find("xterm-256color\r\n"), std::string::npos) << *outcome;
  EXPECT_NE(outcome->find("leader\r\n"), std::string::npos) << *outcome;
  EXPECT_NE(outcome->find("/dev/pts/"), std::string::npos) << *outcome;
  EXPECT_TRUE(outcome->ends_with("code=3")) << *outcome;
}

TEST(PtySession, WritesInputAndResizes) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    auto session = start_pty_session(strand, {"/bin/sh"}, 80, 24);
    if (!session) co_return "start: " + session.error().message;
    if (auto empty = co_await write_pty_input(*session, {}); !empty) co_return "empty write failed";
    if (auto resized = resize_pty(session->master->native_handle(), 20, 5); !resized) co_return "resize failed";
    const std::string command = "stty size; exit 0\n";
    auto written = co_await write_pty_input(*session, std::vector<std::uint8_t>(command.begin(), command.end()));
    if (!written) co_return "write: " + written.error().message;
    std::string text = co_await read_all_output(*session);
    auto code = co_await wait_pty_child_exit(*session);
    co_return text + "code=" + (code ? std::to_string(*code) : "none");
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_NE(outcome->find("5 20\r\n"), std::string::npos) << *outcome;
  EXPECT_TRUE(outcome->ends_with("code=0")) << *outcome;
}

TEST(PtySession, AStartThatCannotExecReportsTheSystemError) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    auto session = start_pty_session(strand, {"/nonexistent/shell"}, 80, 24);
    co_return session ? std::string("started") : session.error().message;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->find("No such file or directory"), std::string::npos) << *outcome;
}

TEST(PtySession, WaitGivesNoneAfterItsLimitAndStopKillsOnce) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    auto session = start_pty_session(strand, {"/bin/sh", "-c", "exec sleep 30"}, 80, 24);
    if (!session) co_return "start: " + session.error().message;
    const pid_t pid = session->child->pid;
    const auto before = std::chrono::steady_clock::now();
    auto code = co_await wait_pty_child_exit(*session);
    const auto waited = std::chrono::steady_clock::now() - before;
    if (code) co_return "exit seen";
    if (waited < 450ms || waited > 5s) co_return "waited " + std::to_string(waited.count());
    if (::kill(pid, 0) != 0) co_return "not running after the wait";
    co_await stop_pty_child(*session);
    if (!session->child->wait_status || !WIFSIGNALED(*session->child->wait_status)) co_return "not killed";
    co_await stop_pty_child(*session);  // reaped: nothing is sent, nothing waited for
    code = co_await wait_pty_child_exit(*session);
    co_return code ? "code after kill" : "ok";
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "ok");
}

TEST(PtySession, AStopAfterTheShellWasReapedChangesNothing) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    auto session = start_pty_session(strand, {"/bin/sh", "-c", "exit 4"}, 80, 24);
    if (!session) co_return "start: " + session.error().message;
    (void)co_await read_all_output(*session);
    auto first = co_await wait_pty_child_exit(*session);
    const auto before = std::chrono::steady_clock::now();
    co_await stop_pty_child(*session);
    const auto stopped = std::chrono::steady_clock::now() - before;
    auto again = co_await wait_pty_child_exit(*session);
    // A stop that sent the hang-up would wait out its grace for an end already seen.
    if (stopped >= kPtyHangupGrace / 2) co_return "stop waited";
    co_return std::to_string(first.value_or(-1)) + "/" + std::to_string(again.value_or(-1));
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "4/4");
}

TEST(PtySession, TheReaderHoldsAtSixtyFourChunksWhileNobodyTakesThem) {
  Runtime runtime;
  auto outcome = run_on_strand(runtime, [](asio::any_io_executor strand) -> asio::awaitable<std::string> {
    auto session = start_pty_session(strand, {"/bin/sh", "-c", "exec yes"}, 80, 24);
    if (!session) co_return "start: " + session.error().message;
    asio::steady_timer pause(strand);
    std::size_t held = 0;
    // Let the shell fill the channel; it must then stand still.
    for (int round = 0; round < 2; ++round) {
      pause.expires_after(300ms);
      co_await pause.async_wait(asio::use_awaitable);
      held = 0;
      std::size_t bytes = 0;
      while (session->output->try_receive([&](boost::system::error_code ec, PtyChunk chunk) {
        if (!ec) ++held, bytes += chunk.size();
      })) {
      }
      // The 64 waiting, and the one the reader was waiting to hand over.
      if (held < kPtyOutputChannelChunks || held > kPtyOutputChannelChunks + 1) {
        co_return "held " + std::to_string(held);
      }
      if (bytes > (kPtyOutputChannelChunks + 1) * kPtyReadChunkBytes) co_return "bytes " + std::to_string(bytes);
    }
    co_await stop_pty_child(*session);
    co_return "ok";
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "ok");
}

}  // namespace
}  // namespace tarvexo::remote
