// The remote shell end to end: the agent's relay session against a scripted
// WebSocket relay on loopback, with a real shell on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "foundation/runtime.hpp"
#include "remote/pty_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/ws_relay.hpp"

namespace tarvexo::remote {
namespace {

using namespace std::chrono_literals;
using test::TestWsFrame;
using test::TestWsPeer;
using test::TestWsRelay;
using Kind = TestWsFrame::Kind;

constexpr std::string_view kPaired = R"({"type":"paired"})";

PtyRelayLimits short_limits() {
  PtyRelayLimits limits;
  limits.connect = 2s;
  limits.pairing = 5s;
  limits.session = 20s;
  limits.idle = 10s;
  return limits;
}

TlsConfigSource no_extra_roots() {
  return [] { return build_tls_client_config(std::span<const Bytes>{}); };
}

Result<PtySessionStats> run_session(const std::string& url, PtyRelayLimits limits = short_limits(),
                                    TlsConfigSource tls = no_extra_roots(), std::string shell = "sh",
                                    std::uint16_t cols = 100, std::uint16_t rows = 30) {
  Runtime runtime;
  PtySessionRequest request{url, " T1 ", shell, cols, rows};
  return runtime.run_until_complete(run_pty_relay_session(request, limits, std::move(tls)), 60s);
}

// Auth frame, then "paired"; false when the auth frame is not the expected one.
bool pair(TestWsPeer& peer) {
  TestWsFrame auth = peer.read();
  return auth.kind == Kind::text && auth.data == R"({"ticket":"T1","type":"auth"})" && peer.send_text(kPaired);
}

// The shell has started and reads its input; whatever prompt it shows.
bool shell_ready(TestWsPeer& peer, std::string& output) {
  return peer.send_binary("echo re''ady\n") && test::read_output_until(peer, output, "ready\r\n");
}

TEST(PtyRelay, RefusesBadRequestsBeforeConnecting) {
  struct Case {
    PtySessionRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {{"WSS://r/ws/pty", "t", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{"https://r/ws/pty", "  ", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{" wss://r/ws/pty ", " \t", std::nullopt, 80, 24}, "PTY oturum bileti eksik."},
      // A terminal in the clear only to this machine.
      {{"ws://relay.example/ws/pty", "t", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{"ws://10.0.0.1:8080/ws/pty", "t", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
      {{"ws://127.0.0.1.example/ws/pty", "t", std::nullopt, 80, 24}, "Geçersiz PTY WebSocket URL'si."},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    auto outcome = runtime.run_until_complete(run_pty_relay_session(c.request), 10s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.expected);
  }
}

TEST(PtyRelay, RelaysARealShellUntilItExits) {
  std::string auth;
  std::string output;
  std::string exit_frame;
  TestWsFrame::Kind after_exit = Kind::ended;
  std::uint64_t input_bytes = 0;
  bool steps_ok = false;
  TestWsRelay relay([&](TestWsPeer& peer) {
    auth = peer.read().data;
    // The terminal does not exist yet: this size is not taken.
    peer.send_text(R"({"type":"resize","cols":50,"rows":10})");
    peer.send_text(kPaired);
    auto send = [&](std::string_view text) {
      input_bytes += text.size();
      return peer.send_binary(text);
    };
    steps_ok = send("echo he''llo; stty size\n") && test::read_output_until(peer, output, "hello\r\n") &&
               test::read_output_until(peer, output, "30 100\r\n") &&
               peer.send_text(R"({"type":"resize","cols":0,"rows":0})") &&
               send("stty size; echo $TERM; exit 3\n");
    TestWsFrame frame = test::read_until_text(peer, output);
    exit_frame = frame.data;
    after_exit = peer.read().kind;
  });
  auto stats = run_session(relay.url());
  relay.wait_for_scripts();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(auth, R"({"ticket":"T1","type":"auth"})");
  EXPECT_TRUE(steps_ok) << output;
  EXPECT_NE(output.find("5 20\r\n"), std::string::npos) << output;
  EXPECT_NE(output.find("xterm-256color\r\n"), std::string::npos) << output;
  EXPECT_EQ(exit_frame, R"({"code":3,"type":"exit"})");
  EXPECT_EQ(after_exit, Kind::close);
  EXPECT_EQ(stats->exit_code, 3);
  EXPECT_EQ(stats->bytes_tx, output.size());
  EXPECT_EQ(stats->bytes_rx, input_bytes);
}

TEST(PtyRelay, ClampsTheRequestedSize) {
  std::string output;
  TestWsRelay relay([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    peer.send_binary("stty size; exit 0\n");
    test::read_until_text(peer, output);
  });
  auto stats = run_session(relay.url(), short_limits(), no_extra_roots(), "sh", 1000, 2);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_NE(output.find("5 300\r\n"), std::string::npos) << output;
}

TEST(PtyRelay, EndsBeforePairingAsTheRelaySays) {
  struct Case {
    std::string name;
    std::function<void(TestWsPeer&)> after_auth;
    std::string expected;
  };
  const Case cases[] = {
      {"close", [](TestWsPeer& p) { p.send_text(R"({"type":"close"})"); }, "PTY oturumu başlamadan kapatıldı."},
      {"exit", [](TestWsPeer& p) { p.send_text(R"(["exit"])"); }, "PTY oturumu başlamadan kapatıldı."},
      {"error", [](TestWsPeer& p) { p.send_text(R"({"type":"error","message":"bilet geçersiz"})"); },
       "PTY sunucu hatası: bilet geçersiz"},
      {"close frame", [](TestWsPeer& p) { p.close(); }, "PTY rölesi bağlantıyı kapattı."},
      {"dropped", [](TestWsPeer& p) { p.drop(); }, "Teknisyen eşleşmesi beklenirken bağlantı kesildi."},
      {"noise then close",
       [](TestWsPeer& p) {
         p.send_text("not json");
         p.send_binary("early bytes");
         p.ping("x");
         p.send_text(R"({"type":"resize","cols":1,"rows":1})");
         p.send_text(R"({"type":"close"})");
       },
       "PTY oturumu başlamadan kapatıldı."},
  };
  for (const auto& c : cases) {
    TestWsRelay relay([&](TestWsPeer& peer) {
      peer.read();
      c.after_auth(peer);
      peer.read(2s);
    });
    auto outcome = run_session(relay.url());
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().message, c.expected) << c.name;
  }
}

TEST(PtyRelay, GivesUpOnPairingWithACloseFrame) {
  std::atomic<bool> close_seen{false};
  TestWsRelay relay([&](TestWsPeer& peer) {
    peer.read();
    close_seen = peer.read().kind == Kind::close;
  });
  auto limits = short_limits();
  limits.pairing = 300ms;
  auto outcome = run_session(relay.url(), limits);
  relay.wait_for_scripts();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Teknisyen bağlantı zaman aşımı (90 sn).");
  EXPECT_TRUE(close_seen.load());
}

TEST(PtyRelay, IdleEndCountsNoPingsButAnyTextFrame) {
  auto limits = short_limits();
  limits.idle = 600ms;

  std::string idle_end;
  std::vector<std::string> pongs;
  TestWsRelay pinged([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    std::string output;
    shell_ready(peer, output);
    for (int i = 0; i < 12; ++i) {
      peer.ping("p" + std::to_string(i));
      std::this_thread::sleep_for(100ms);
    }
    idle_end = test::read_until_text(peer, output).data;
    pongs = peer.pongs();
  });
  auto stats = run_session(pinged.url(), limits);
  pinged.wait_for_scripts();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(idle_end, R"({"message":"Etkinlik olmadığı için PTY oturumu kapatıldı.","type":"error"})");
  EXPECT_FALSE(stats->exit_code.has_value());
  ASSERT_GE(pongs.size(), 5u);
  EXPECT_EQ(pongs.front(), "p0");

  std::string exit_frame;
  TestWsRelay chatty([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    for (int i = 0; i < 12; ++i) {
      peer.send_text(i % 2 == 0 ? "not json" : R"({"type":"paired"})");
      std::this_thread::sleep_for(100ms);
    }
    peer.send_binary("exit 0\n");
    std::string output;
    exit_frame = test::read_until_text(peer, output).data;
  });
  stats = run_session(chatty.url(), limits);
  chatty.wait_for_scripts();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(exit_frame, R"({"code":0,"type":"exit"})");
  EXPECT_EQ(stats->exit_code, 0);
}

TEST(PtyRelay, TheSessionLimitFiresWhileTheShellPrintsWithoutPause) {
  auto limits = short_limits();
  limits.session = 800ms;
  std::string end_frame;
  std::size_t output_bytes = 0;
  TestWsRelay relay([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    peer.send_binary("while :; do echo busy; done\n");
    std::string output;
    end_frame = test::read_until_text(peer, output).data;
    output_bytes = output.size();
    peer.read(2s);
  });
  const auto started = std::chrono::steady_clock::now();
  auto stats = run_session(relay.url(), limits);
  relay.wait_for_scripts();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(end_frame, R"({"message":"Maksimum PTY oturum süresi (30 dk) doldu.","type":"error"})");
  EXPECT_FALSE(stats->exit_code.has_value());
  EXPECT_EQ(stats->bytes_tx, output_bytes);
  EXPECT_GT(output_bytes, 1000u);
}

// The close frame itself is shown by the test above, where the relay answers it.
TEST(PtyRelay, ThePairingTimeOutIsAnsweredOnTimeWhenTheRelayNeverAnswersTheClose) {
  std::atomic<bool> connection_ended{false};
  TestWsRelay relay([&](TestWsPeer& peer) {
    peer.read();
    // Reads nothing for longer than a connection may take, so its close is not answered.
    std::this_thread::sleep_for(3s);
    const Kind kind = peer.read().kind;
    connection_ended = kind == Kind::close || kind == Kind::ended;
  });
  auto limits = short_limits();
  limits.pairing = 300ms;
  const auto before = std::chrono::steady_clock::now();
  auto outcome = run_session(relay.url(), limits);
  const auto took = std::chrono::steady_clock::now() - before;
  relay.wait_for_scripts();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Teknisyen bağlantı zaman aşımı (90 sn).");
  EXPECT_TRUE(connection_ended.load());
  EXPECT_LT(took, limits.pairing + limits.connect) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST(PtyRelay, EndingsFromTheRelaySideStopTheShell) {
  struct Case {
    std::string name;
    std::string input;
    std::function<void(TestWsPeer&)> end;
    std::string expected_exit_frame;  // empty: none expected
  };
  const Case cases[] = {
      {"close frame", "", [](TestWsPeer& p) { p.send_text(R"({"type":"close"})"); }, ""},
      {"dropped", "", [](TestWsPeer& p) { p.drop(); }, ""},
      {"relay close", "", [](TestWsPeer& p) { p.close(); }, ""},
      {"killed inside", "kill -9 $$\n", [](TestWsPeer&) {}, R"({"code":null,"type":"exit"})"},
  };
  for (const auto& c : cases) {
    std::string last_text;
    TestWsRelay relay([&](TestWsPeer& peer) {
      if (!pair(peer)) return;
      std::string output;
      shell_ready(peer, output);
      if (!c.input.empty()) peer.send_binary(c.input);
      c.end(peer);
      TestWsFrame frame = test::read_until_text(peer, output, 5s);
      if (frame.kind == Kind::text) last_text = frame.data;

    });
    auto stats = run_session(relay.url());
    relay.wait_for_scripts();
    ASSERT_TRUE(stats.has_value()) << c.name << ": " << stats.error().message;
    EXPECT_FALSE(stats->exit_code.has_value()) << c.name;
    EXPECT_EQ(last_text, c.expected_exit_frame) << c.name;
  }
}

// Whether `pid` still runs: gone, or ended and waiting to be collected, is not.
bool still_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z' &&
         line[name_end + 2] != 'X';
}

TEST(PtyRelay, NoProcessStartedInTheSessionOutlivesIt) {
  struct Case {
    std::string name;
    std::function<void(TestWsPeer&)> end;
  };
  const Case cases[] = {
      {"close frame", [](TestWsPeer& p) { p.send_text(R"({"type":"close"})"); }},
      {"dropped", [](TestWsPeer& p) { p.drop(); }},
      {"shell exits, jobs stay", [](TestWsPeer& p) { p.send_binary("exit 0\n"); }},
  };
  for (const auto& c : cases) {
    test::TempDir dir("pty-jobs-");
    const std::string pids = (dir.path() / "pids").string();
    // A plain background job (a process group of its own under job control), one
    // that ignores the hang-up, and one that ignores it and is not the shell's child.
    const std::string jobs = "sleep 777 & echo $! >> " + pids + "; nohup sleep 778 >/dev/null 2>&1 & echo $! >> " +
                             pids + "; (trap '' HUP; sleep 779 & echo $! >> " + pids +
                             ") </dev/null >/dev/null 2>&1; echo st''arted\n";
    TestWsRelay relay([&](TestWsPeer& peer) {
      if (!pair(peer)) return;
      std::string output;
      if (!shell_ready(peer, output) || !peer.send_binary(jobs) ||
          !test::read_output_until(peer, output, "started\r\n")) {
        return;
      }
      c.end(peer);
      (void)test::read_until_text(peer, output, 5s);
    });
    auto stats = run_session(relay.url(), short_limits(), no_extra_roots(), "bash");
    relay.wait_for_scripts();
    ASSERT_TRUE(stats.has_value()) << c.name << ": " << stats.error().message;
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 3u) << c.name;
    for (const pid_t pid : started) {
      EXPECT_FALSE(still_runs(pid)) << c.name << ": " << pid;
      if (still_runs(pid)) ::kill(pid, SIGKILL);  // not left behind by a failing run
    }
  }
}

TEST(PtyRelay, ARelayThatStopsReadingDoesNotHoldTheSession) {
  auto limits = short_limits();
  limits.idle = 1s;
  TestWsRelay relay([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    peer.send_binary("exec yes\n");
    peer.hold();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stats = run_session(relay.url(), limits);
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_FALSE(stats->exit_code.has_value());
  EXPECT_GT(stats->bytes_tx, 0u);
}

TEST(PtyRelay, InputFramesUpToTheLimitAreWrittenLargerOnesDropped) {
  const std::string setup = "stty -echo -icanon; exec cat >/dev/null\n";
  TestWsRelay relay([&](TestWsPeer& peer) {
    if (!pair(peer)) return;
    peer.send_binary(setup);
    std::this_thread::sleep_for(300ms);
    peer.send_binary(std::string(kMaxPtyInputFrameBytes, 'a'));
    peer.send_binary(std::string(kMaxPtyInputFrameBytes + 1, 'b'));
    peer.send_text(R"({"type":"close"})");
    std::string output;
    test::read_until_text(peer, output, 5s);
  });
  auto stats = run_session(relay.url());
  relay.wait_for_scripts();
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(stats->bytes_rx, setup.size() + kMaxPtyInputFrameBytes);
}

TEST(PtyRelay, ConnectionFailuresBeforeTheShell) {
  // A port nobody listens on.
  std::uint16_t free_port = 0;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    free_port = acceptor.local_endpoint().port();
  }
  auto refused = run_session("ws://127.0.0.1:" + std::to_string(free_port) + "/ws/pty");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("PTY WebSocket bağlantı hatası: ")) << refused.error().message;

  TestWsRelay silent([](TestWsPeer&) {}, {.silent = true});
  auto limits = short_limits();
  limits.connect = 300ms;
  auto timed_out = run_session(silent.url(), limits);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "PTY WebSocket bağlantısı zaman aşımına uğradı.");
}

TEST(PtyRelay, SpeaksTlsToARelayItTrustsOnly) {
  test::TestCa ca;
  const auto server = ca.issue_localhost();
  test::TestTlsOptions tls{server.cert_pem, server.key_pem, {}};
  std::string exit_frame;
  TestWsRelay relay(
      [&](TestWsPeer& peer) {
        if (!pair(peer)) return;
        peer.send_binary("exit 7\n");
        std::string output;
        exit_frame = test::read_until_text(peer, output).data;
      },
      {.tls = tls});

  auto untrusted = run_session(relay.url());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message.starts_with("PTY WebSocket bağlantı hatası: ")) << untrusted.error().message;

  const std::vector<Bytes> roots{ca.certificate().cert_der};
  auto trusted = run_session(relay.url("/ws/pty", "localhost"), short_limits(),
                             [roots] { return build_tls_client_config(std::span<const Bytes>(roots)); });
  relay.wait_for_scripts();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->exit_code, 7);
  EXPECT_EQ(exit_frame, R"({"code":7,"type":"exit"})");
}

}  // namespace
}  // namespace tarvexo::remote
