// The syslog collector end to end: real senders (logger over UDP and TCP, openssl
// s_client over TLS with octet counting and a client certificate) against a local
// ingest, inside a private network namespace. The collector runs in a child process
// of its own on a fresh runtime and is stopped with a signal, as a service manager
// would.

#include "collectors/syslog/syslog_collector.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "collectors/syslog/syslog_forward_loop.hpp"
#include "collectors/syslog/syslog_spool.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "foundation/unix_time.hpp"
#include "support/test_http_server.hpp"
#include "support/agent_process.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace tarvexo::collectors::syslog {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kCollectorPatience = 20s;

// The ingest: records every post and answers with the status the test sets.
class Ingest {
 public:
  void set_status(int status) { status_.store(status); }
  std::string url() const { return server_.url("/ingest"); }
  std::vector<test::TestHttpRequest> requests() const { return server_.requests(); }

 private:
  std::atomic<int> status_{200};
  test::TestHttpServer server_{[this](const test::TestHttpRequest&) {
    test::TestHttpResponse response;
    response.status = status_.load();
    return response;
  }};
};
constexpr const char* kBind = "127.0.0.1:5514";
constexpr const char* kTlsBind = "127.0.0.1:6514";

// The collector runs in a process of its own: this test program started again with
// only the entry below, which reads the configuration from a file named in the
// environment (a fork of a process with threads could inherit a held lock).
constexpr const char* kConfigVariable = "TARVEXO_TEST_SYSLOG_COLLECTOR_CONFIG";

json::Value config_json(const SyslogCollectorConfig& config) {
  json::Value out = {{"ingest_url", config.ingest_url},   {"bind", config.bind},
                     {"max_conns", config.max_conns},     {"allowed_ips", config.allowed_ips},
                     {"flush_interval_secs", config.flush_interval_secs}};
  if (config.spool_path) out["spool_path"] = *config.spool_path;
  if (config.device_id) out["device_id"] = *config.device_id;
  if (config.tls) {
    json::Value tls = {{"bind", config.tls->bind}};
    if (config.tls->cert_path) tls["cert_path"] = *config.tls->cert_path;
    if (config.tls->key_path) tls["key_path"] = *config.tls->key_path;
    if (config.tls->client_ca_path) tls["client_ca_path"] = *config.tls->client_ca_path;
    out["tls"] = tls;
  }
  return out;
}

std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  if (!object.contains(key)) return std::nullopt;
  return object[key].get<std::string>();
}

SyslogCollectorConfig config_from_json(const json::Value& in) {
  SyslogCollectorConfig config;
  config.ingest_url = in["ingest_url"].get<std::string>();
  config.bind = in["bind"].get<std::string>();
  config.max_conns = in["max_conns"].get<std::uint64_t>();
  config.allowed_ips = in["allowed_ips"].get<std::vector<std::string>>();
  config.flush_interval_secs = in["flush_interval_secs"].get<std::uint64_t>();
  config.spool_path = optional_text(in, "spool_path");
  config.device_id = optional_text(in, "device_id");
  if (in.contains("tls")) {
    const auto& tls = in["tls"];
    config.tls = SyslogTlsSettings{tls["bind"].get<std::string>(), optional_text(tls, "cert_path"),
                                   optional_text(tls, "key_path"), optional_text(tls, "client_ca_path")};
  }
  return config;
}

// The collector's clock runs this many times faster: a 5-second tick comes every
// quarter of a second.

std::vector<std::string> fast_clock_environment() {
  return {std::string("LD_PRELOAD=") + TARVEXO_FAST_CLOCK_LIBRARY,
          "TARVEXO_TEST_CLOCK_SCALE=" + std::to_string(test::kFastClockScale), "ASAN_OPTIONS=" + test::preload_asan_options()};
}

// Not a test: the entry of the collector process, run only when asked for. Its log
// lines go to standard error, as the agent's do.
TEST(SyslogCollectorProcess, DISABLED_Serve) {
  const char* path = std::getenv(kConfigVariable);
  ASSERT_NE(path, nullptr);
  auto config = json::parse(test::read_text_file(path));
  ASSERT_TRUE(config);
  install_log_sink(
      [](LogLevel level, std::string_view target, std::string_view message) {
        std::fprintf(stderr, "%s %.*s %.*s\n", level == LogLevel::warn ? "WARN" : level == LogLevel::info ? "INFO" : "LOG",
                     static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
      },
      LogLevel::info);
  int status = 99;
  // Like the agent, the process ends as soon as the collector returns, without
  // waiting for blocking work (a post the stop gave up on) that still runs.
  auto* runtime = new Runtime;
  auto returned = runtime->run_until_complete(run_syslog_collector(config_from_json(*config)));
  if (returned) status = *returned;
  std::fflush(stderr);
  std::_Exit(status);
}

std::string self_program() {
  char self[4096] = {};
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, length > 0 ? static_cast<std::size_t>(length) : 0);
}

class CollectorProcess {
 public:
  CollectorProcess(const SyslogCollectorConfig& config, fs::path stderr_file,
                   std::vector<std::string> environment = {})
      : stderr_file_(std::move(stderr_file)) {
    const fs::path config_file = stderr_file_.string() + ".config.json";
    test::write_text_file(config_file, json::dump_compact(config_json(config)));
    environment.push_back(std::string(kConfigVariable) + "=" + config_file.string());
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {self_program(), "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=SyslogCollectorProcess.DISABLED_Serve"};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << "the collector process did not start";
  }
  ~CollectorProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The exit status (128 + signal when killed), waiting at most the patience.
  int wait() {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + kCollectorPatience;
    int status = 0;
    while (true) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int stop(int signal) {
    ::kill(pid_, signal);
    return wait();
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_ && ::kill(pid_, 0) == 0; }
  std::string error_output() const { return test::read_text_file(stderr_file_); }
  // The kernel's high-water mark of the process's resident memory.
  long peak_rss_kib() const {
    std::istringstream status(test::read_text_file("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  fs::path stderr_file_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

[[nodiscard]] bool wait_until_listening(unsigned short port) {
  return test::eventually([port] { return test::accepts_tcp(port); }, kCollectorPatience, 20ms);
}

// Runs a program with the text on its standard input; its exit status.
int run_program(const std::vector<std::string>& arguments, const std::string& input, const fs::path& scratch) {
  const fs::path input_file = scratch / "stdin";
  test::write_text_file(input_file, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int logger(const std::string& transport, const std::string& message, const fs::path& scratch) {
  return run_program({"logger", transport, "-n", "127.0.0.1", "-P", "5514", message}, "", scratch);
}

std::string octet_counted(const std::string& message) { return std::to_string(message.size()) + " " + message; }

struct ReceivedEntry {
  std::string line;
  std::string source_ip;
  std::string received_at;
};

// Every entry the ingest received in the requests from `first` on, checking the
// exact shape of each body on the way.
std::vector<ReceivedEntry> entries_of(const std::vector<test::TestHttpRequest>& requests, std::size_t first = 0) {
  std::vector<ReceivedEntry> entries;
  for (std::size_t r = first; r < requests.size(); ++r) {
    const auto& request = requests[r];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/ingest");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    auto body = json::Ordered::parse(request.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.size() == 1 && body.contains("entries")) << request.body;
    if (!body.is_object() || !body.contains("entries")) continue;
    EXPECT_LE(body["entries"].size(), 200u);
    for (const auto& entry : body["entries"]) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : entry.items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string());
      }
      EXPECT_EQ(keys, (std::vector<std::string>{"line", "source_ip", "received_at"}));
      entries.push_back({entry.value("line", ""), entry.value("source_ip", ""), entry.value("received_at", "")});
    }
    // Compact, fields in their order, nothing else: the body is the entries written back.
    EXPECT_EQ(body.dump(-1, ' ', false), request.body);
  }
  return entries;
}

std::vector<std::string> lines_of(const std::vector<ReceivedEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries) lines.push_back(e.line);
  return lines;
}

SyslogCollectorConfig base_config(const std::string& ingest_url) {
  SyslogCollectorConfig config;
  config.ingest_url = ingest_url;
  config.bind = kBind;
  return config;
}

SyslogCollectorConfig base_config(const Ingest& ingest) { return base_config(ingest.url()); }

// ---------------------------------------------------------------------------

TEST(SyslogCollectorSystem, RealSendersOverUdpTcpAndTls) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir dir;
  Ingest ingest;
  test::TestCa server_ca{"Server CA"};
  test::TestCa client_ca{"Client CA"};
  auto server = test::write_certificate_files(dir.path(), "server", server_ca.issue_localhost());
  auto server_ca_file = test::write_pem_file(dir.path(), "server-ca.crt", server_ca.certificate().cert_pem);
  auto client_ca_file = test::write_pem_file(dir.path(), "client-ca.crt", client_ca.certificate().cert_pem);
  auto client = test::write_certificate_files(dir.path(), "client", client_ca.issue_client("sender"));

  SyslogCollectorConfig config = base_config(ingest);
  config.tls = SyslogTlsSettings{kTlsBind, server.certificate.string(), server.key.string(),
                                 client_ca_file.string()};
  const long long started = unix_time_now_secs();
  CollectorProcess collector(config, dir / "stderr");
  ASSERT_TRUE(wait_until_listening(5514));
  ASSERT_TRUE(wait_until_listening(6514));

  EXPECT_EQ(logger("-d", "over udp", dir.path()), 0);
  EXPECT_EQ(logger("-T", "over tcp", dir.path()), 0);
  const std::vector<std::string> s_client = {"openssl", "s_client", "-connect", kTlsBind, "-quiet", "-no_ign_eof",
                                             "-CAfile", server_ca_file.string(), "-verify_return_error"};
  auto with_certificate = s_client;
  with_certificate.insert(with_certificate.end(),
                          {"-cert", client.certificate.string(), "-key", client.key.string()});
  const std::string tls_input = "11 <13>1 hello" + octet_counted("<14>1 - - - - - counted") +
                                "\n<15>newline framed\n123456789 nine digits\n";
  EXPECT_EQ(run_program(with_certificate, tls_input, dir.path()), 0);
  run_program(s_client, octet_counted("<13>1 without certificate"), dir.path());  // refused in the handshake

  ASSERT_TRUE(test::eventually([&] { return entries_of(ingest.requests()).size() >= 6; }, kCollectorPatience, 50ms))
      << "the ingest got: " << ingest.requests().size() << " requests";
  EXPECT_EQ(collector.stop(SIGTERM), 0);
  const long long stopped = unix_time_now_secs();

  auto entries = entries_of(ingest.requests());
  auto lines = lines_of(entries);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  const std::regex rfc5424_from_logger(R"(<13>1 \S+ \S+ \S+ - - \[timeQuality[^\]]*\] over (udp|tcp))");
  std::vector<std::string> tls_lines;
  int from_logger = 0;
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.source_ip, "127.0.0.1");
    ASSERT_TRUE(std::regex_match(entry.received_at, std::regex("@[1-9][0-9]*"))) << entry.received_at;
    long long stamp = std::stoll(entry.received_at.substr(1));
    EXPECT_GE(stamp, started);
    EXPECT_LE(stamp, stopped);
    if (std::regex_match(entry.line, rfc5424_from_logger)) {
      ++from_logger;
    } else {
      tls_lines.push_back(entry.line);
    }
  }
  EXPECT_EQ(from_logger, 2);
  EXPECT_EQ(tls_lines, (std::vector<std::string>{"<13>1 hello", "<14>1 - - - - - counted", "<15>newline framed",
                                                 "123456789 nine digits"}));
  EXPECT_EQ(collector.error_output(), "");
}

TEST(SyslogCollectorSystem, StopSignalsPostWhatIsStillBuffered) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  for (int signal : {SIGTERM, SIGINT}) {
    test::TempDir dir;
    Ingest ingest;
    CollectorProcess collector(base_config(ingest), dir / "stderr");
    ASSERT_TRUE(wait_until_listening(5514));
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(logger("-T", "buffered " + std::to_string(i), dir.path()), 0);
    // The port listens before the collector is ready to read (its trust store may load
    // slowly): only once it has read every connection to its end are the lines its own.
    ASSERT_TRUE(test::eventually([] { return test::tcp_connections_all_taken(5514); }, kCollectorPatience, 20ms));
    // The first tick came at start, the next is seconds away: the lines wait in the buffer.
    ASSERT_TRUE(ingest.requests().empty()) << "posted before the stop";
    EXPECT_EQ(collector.stop(signal), 0) << strsignal(signal);
    auto lines = lines_of(entries_of(ingest.requests()));
    ASSERT_EQ(lines.size(), 5u) << strsignal(signal);
    // Each line came on a connection of its own, and connections are served side by
    // side: every line once, in whatever order they were read.
    for (int i = 1; i <= 5; ++i) {
      const std::string tail = " buffered " + std::to_string(i);
      EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& line) { return line.ends_with(tail); }), 1)
          << tail;
    }
  }
}

std::string numbered_lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += "spooled line " + std::to_string(i) + "\n";
  return text;
}

std::size_t spooled_count(const fs::path& spool) { return reload_syslog_spool(spool).size(); }

TEST(SyslogCollectorSystem, SpoolCarriesLinesAcrossARestart) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  constexpr int kParked = 400;  // two full batches: both end up pending while the ingest refuses
  constexpr int kBuffered = 30;  // still in the batch buffer when the stop comes
  constexpr int kLines = kParked + kBuffered;
  test::TempDir dir;
  Ingest ingest;
  ingest.set_status(503);
  SyslogCollectorConfig config = base_config(ingest);
  const fs::path spool = dir / "spool" / "syslog.jsonl";
  config.spool_path = spool.string();
  const std::vector<std::string> tcp_logger = {"logger", "-T", "-n", "127.0.0.1", "-P", "5514"};
  {
    CollectorProcess collector(config, dir / "stderr-1");
    ASSERT_TRUE(wait_until_listening(5514));
    // One connection keeps the lines in order; logger sends a line of its input each.
    EXPECT_EQ(run_program(tcp_logger, numbered_lines(1, kParked), dir.path()), 0);
    ASSERT_TRUE(test::eventually([&] { return spooled_count(spool) >= kParked; }, kCollectorPatience, 50ms));
    ASSERT_EQ(spooled_count(spool), static_cast<std::size_t>(kParked));
    EXPECT_EQ(run_program(tcp_logger, numbered_lines(kParked + 1, kLines), dir.path()), 0);
    ASSERT_TRUE(test::eventually([] { return test::tcp_connections_all_taken(5514); }, kCollectorPatience, 20ms));
    EXPECT_EQ(collector.stop(SIGTERM), 0);
  }
  const std::size_t refused_requests = ingest.requests().size();
  EXPECT_GE(refused_requests, 1u);
  EXPECT_EQ(spooled_count(spool), static_cast<std::size_t>(kLines));

  ingest.set_status(200);
  {
    CollectorProcess collector(config, dir / "stderr-2");
    EXPECT_TRUE(test::eventually(
        [&] { return entries_of(ingest.requests(), refused_requests).size() >= kLines; }, kCollectorPatience, 50ms));
    EXPECT_EQ(collector.stop(SIGTERM), 0);
  }
  auto delivered = lines_of(entries_of(ingest.requests(), refused_requests));
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kLines));
  for (int i = 1; i <= kLines; ++i) {
    EXPECT_TRUE(delivered[i - 1].ends_with(" spooled line " + std::to_string(i))) << i << ": " << delivered[i - 1];
  }
  EXPECT_FALSE(fs::exists(spool));
}

TEST(SyslogCollectorSystem, StartUpFailuresAndTheirMessages) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir dir;
  Ingest ingest;
  test::write_text_file(dir / "no-cert.pem", "nothing here\n");
  test::write_text_file(dir / "key.pem", test::TestCa("x").certificate().key_pem);

  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5514));

  struct Case {
    const char* name;
    SyslogCollectorConfig config;
    std::string message;
  };
  SyslogCollectorConfig insecure = base_config(ingest);
  insecure.ingest_url = "http://192.0.2.1:8080/ingest";
  SyslogCollectorConfig busy = base_config(ingest);
  SyslogCollectorConfig no_cert = base_config(ingest);
  no_cert.bind = "127.0.0.1:5515";
  no_cert.tls = SyslogTlsSettings{kTlsBind, (dir / "no-cert.pem").string(), (dir / "key.pem").string(), std::nullopt};
  SyslogCollectorConfig bad_tls_bind = base_config(ingest);
  bad_tls_bind.bind = "127.0.0.1:5516";
  bad_tls_bind.tls = SyslogTlsSettings{"nowhere", std::nullopt, std::nullopt, std::nullopt};

  const std::vector<Case> cases = {
      {"insecure ingest", insecure, "syslog ingest URL invalid or insecure (must be HTTPS or loopback HTTP)\n"},
      {"udp address taken", busy, "syslog udp bind 127.0.0.1:5514 failed: Address already in use\n"},
      {"certificate file without certificates", no_cert, "syslog tls setup failed: tls cert empty\n"},
      {"tls bind without a port", bad_tls_bind, "syslog tls bind nowhere failed: invalid socket address\n"},
  };
  for (const auto& c : cases) {
    CollectorProcess collector(c.config, dir / "stderr");
    EXPECT_EQ(collector.wait(), 1) << c.name;
    EXPECT_EQ(collector.error_output(), c.message) << c.name;
  }
  EXPECT_TRUE(ingest.requests().empty());
}

// ---------------------------------------------------------------------------
// Delivery at a steady rate, and what the ingest and the disk can do wrong

std::string sequence_line(const std::string& transport, int i) {
  return "<13>1 - host app - - - " + transport + " seq " + std::to_string(i);
}

// Calls `send(first, count)` with the lines due at `rate` a second, every 10 ms.
void paced_lines(int total, int rate, const std::function<void(int, int)>& send) {
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (sent < total) {
    std::this_thread::sleep_for(10ms);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int due = std::min<int>(total, static_cast<int>(elapsed.count() * rate / 1000));
    if (due > sent) send(sent + 1, due - sent);
    sent = std::max(sent, due);
  }
}

void send_udp_lines(const std::string& transport, int total, int rate) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 5514);
  paced_lines(total, rate, [&](int first, int count) {
    for (int i = first; i < first + count; ++i) socket.send_to(asio::buffer(sequence_line(transport, i)), to);
  });
}

template <class Stream>
void send_stream_lines(Stream& stream, const std::string& transport, int total, int rate) {
  paced_lines(total, rate, [&](int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += sequence_line(transport, i) + "\n";
    asio::write(stream, asio::buffer(text));
  });
}

void send_tcp_lines(const std::string& transport, int total, int rate) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5514));
  send_stream_lines(socket, transport, total, rate);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
}

void send_tls_lines(const std::string& transport, int total, int rate, const std::string& ca_pem) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(ca_pem));
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.lowest_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 6514));
  stream.handshake(asio::ssl::stream_base::client);
  send_stream_lines(stream, transport, total, rate);
  boost::system::error_code ignored;
  stream.shutdown(ignored);
}

// The numbers of one transport's lines, in the order the ingest got them.
std::vector<int> sequence_of(const std::vector<std::string>& lines, const std::string& transport) {
  std::vector<int> numbers;
  const std::string marker = " " + transport + " seq ";
  for (const auto& line : lines) {
    auto at = line.find(marker);
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return numbers;
}

std::vector<int> one_to(int last) {
  std::vector<int> numbers(static_cast<std::size_t>(last));
  std::iota(numbers.begin(), numbers.end(), 1);
  return numbers;
}

// Lines that arrive while the flush tick fires must all be forwarded: 20,000 numbered
// lines on each transport at 2,000 lines a second cross some forty ticks.
TEST(SyslogCollectorSystem, NumberedLinesAcrossManyTicksArriveOnceInOrder) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  constexpr int kLines = 20000;
  constexpr int kRate = 2000;
  test::TempDir dir;
  Ingest ingest;
  test::TestCa ca{"Server CA"};
  auto server = test::write_certificate_files(dir.path(), "server", ca.issue_localhost());
  SyslogCollectorConfig config = base_config(ingest);
  config.tls = SyslogTlsSettings{kTlsBind, server.certificate.string(), server.key.string(), std::nullopt};
  CollectorProcess collector(config, dir / "stderr", fast_clock_environment());
  ASSERT_TRUE(wait_until_listening(5514));
  ASSERT_TRUE(wait_until_listening(6514));

  std::thread udp([&] { send_udp_lines("udp", kLines, kRate); });
  std::thread tcp([&] { send_tcp_lines("tcp", kLines, kRate); });
  std::thread tls([&] { send_tls_lines("tls", kLines, kRate, ca.certificate().cert_pem); });
  udp.join();
  tcp.join();
  tls.join();
  ASSERT_TRUE(test::eventually([&] { return entries_of(ingest.requests()).size() >= 3 * kLines; }, kCollectorPatience, 100ms))
      << entries_of(ingest.requests()).size() << " lines arrived";
  EXPECT_EQ(collector.stop(SIGTERM), 0);
  auto lines = lines_of(entries_of(ingest.requests()));
  for (const std::string transport : {"udp", "tcp", "tls"}) {
    auto numbers = sequence_of(lines, transport);
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLines)) << transport;
    EXPECT_TRUE(numbers == one_to(kLines)) << transport << ": not every line once, in order";
  }
}

// A 2xx answer is success whatever its body: a 40 MiB body is neither kept nor a
// reason to post the batch again, and the collector stays within its 64 MiB. The agent
// built without the sanitizers is measured, since their shadow memory and allocator
// count in a sanitized process's size.
TEST(SyslogCollectorSystem, ALargeAnswerBodyIsDroppedAndTheNextBatchFollows) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const std::string body(40 * 1024 * 1024, 'x');
  test::TestHttpServer ingest([&](const test::TestHttpRequest&) { return test::TestHttpResponse{.body = body}; });
  test::AgentProcess collector(
      {"--mode", "syslog-collector", "--syslog-url", ingest.url("/ingest"), "--syslog-bind", std::string(kBind)},
      test::agent_environment(dirs.home()), dirs.scratch(), test::plain_agent_binary());
  ASSERT_TRUE(wait_until_listening(5514)) << collector.standard_error();
  send_tcp_lines("tcp", 600, 6000);
  ASSERT_TRUE(test::eventually([&] { return ingest.requests().size() >= 3; }, kCollectorPatience, 50ms));
  std::this_thread::sleep_for(500ms);
  const long peak = collector.peak_rss_kib();
  collector.send_signal(SIGTERM);
  EXPECT_EQ(collector.wait_for_exit(kCollectorPatience), 0) << collector.standard_error();
  EXPECT_EQ(ingest.requests().size(), 3u);
  EXPECT_TRUE(sequence_of(lines_of(entries_of(ingest.requests())), "tcp") == one_to(600));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak RSS in KiB";
}

// An answer that ends inside its headers is no answer: the batch stays in the spool
// and goes again, and nothing is lost or doubled once the ingest answers properly.
TEST(SyslogCollectorSystem, AnAnswerCutInsideItsHeadersKeepsTheBatch) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir dir;
  std::atomic<int> answers{0};
  test::TestHttpServer ingest([&](const test::TestHttpRequest&) {
    test::TestHttpResponse response;
    if (answers++ == 0) response.raw = "HTTP/1.1 200 OK\r\nContent-Le";
    return response;
  });
  SyslogCollectorConfig config = base_config(ingest.url("/ingest"));
  const fs::path spool = dir / "spool.jsonl";
  config.spool_path = spool.string();
  CollectorProcess collector(config, dir / "stderr", fast_clock_environment());
  ASSERT_TRUE(wait_until_listening(5514));
  send_tcp_lines("tcp", 200, 10000);
  ASSERT_TRUE(test::eventually([&] { return spooled_count(spool) == 200; }, kCollectorPatience, 10ms))
      << "the batch was not kept";
  ASSERT_TRUE(test::eventually([&] { return answers.load() >= 2 && !fs::exists(spool); }, kCollectorPatience, 20ms));
  EXPECT_EQ(collector.stop(SIGTERM), 0);
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(sequence_of(lines_of(entries_of(requests, 1)), "tcp") == one_to(200));
}

// An ingest that never answers cannot hold the stop: within its deadline the process
// ends, every line not delivered is in the spool, and a restart delivers them once,
// in order. Temporary spool files a killed process left are cleared at start, but
// never through a link.
TEST(SyslogCollectorSystem, AnIngestThatNeverAnswersCannotHoldTheStop) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir dir;
  std::atomic<bool> answering{false};
  test::TestHttpServer ingest([&](const test::TestHttpRequest&) {
    test::TestHttpResponse response;
    if (!answering.load()) response.delay = std::chrono::hours(1);
    return response;
  });
  SyslogCollectorConfig config = base_config(ingest.url("/ingest"));
  const fs::path spool = dir / "spool.jsonl";
  config.spool_path = spool.string();
  const fs::path stale = dir / "syslog-spool.tmp.4194305";
  const fs::path linked = dir / "syslog-spool.tmp.4194306";
  test::write_text_file(stale, "left by a killed collector\n");
  test::write_text_file(dir / "elsewhere", "not the spool's\n");
  fs::create_symlink(dir / "elsewhere", linked);
  {
    CollectorProcess collector(config, dir / "stderr-1");
    ASSERT_TRUE(wait_until_listening(5514));
    send_tcp_lines("tcp", 450, 10000);
    ASSERT_TRUE(test::eventually([&] { return !ingest.requests().empty(); }, kCollectorPatience, 10ms));
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(collector.pid(), SIGTERM);
    EXPECT_EQ(collector.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kSyslogStopDeadline + 1s);
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_symlink(linked));
  std::vector<std::string> spooled;
  for (const auto& item : reload_syslog_spool(spool)) spooled.push_back(item.line);
  EXPECT_TRUE(sequence_of(spooled, "tcp") == one_to(450)) << spooled.size() << " lines spooled";

  answering.store(true);
  const std::size_t before = ingest.requests().size();
  {
    CollectorProcess collector(config, dir / "stderr-2");
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(spool); }, kCollectorPatience, 20ms));
    EXPECT_EQ(collector.stop(SIGTERM), 0);
  }
  EXPECT_TRUE(sequence_of(lines_of(entries_of(ingest.requests(), before)), "tcp") == one_to(450));
}

// A spool on a full disk is said once, and once more when there is room again; the
// queue in memory was kept meanwhile, so the spool is whole again.
TEST(SyslogCollectorSystem, AFullDiskIsSaidAndTheSpoolRecovers) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Only this test's mount namespace sees the file system.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const fs::path filler = small / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  Ingest ingest;
  ingest.set_status(503);
  SyslogCollectorConfig config = base_config(ingest);
  const fs::path spool = small / "spool.jsonl";
  config.spool_path = spool.string();
  CollectorProcess collector(config, dir / "stderr", fast_clock_environment());
  ASSERT_TRUE(wait_until_listening(5514));
  send_tcp_lines("tcp", 200, 10000);
  ASSERT_TRUE(test::eventually(
      [&] { return collector.error_output().find("WARN tarvexo_core::syslog syslog spool write to") != std::string::npos; },
      kCollectorPatience, 20ms))
      << collector.error_output();
  EXPECT_NE(collector.error_output().find("(200 lines pending)"), std::string::npos) << collector.error_output();
  fs::remove(filler);
  send_tcp_lines("tcp2", 10, 10000);
  ASSERT_TRUE(test::eventually(
      [&] { return collector.error_output().find("INFO tarvexo_core::syslog syslog spool written again") != std::string::npos; },
      kCollectorPatience, 20ms))
      << collector.error_output();
  ASSERT_TRUE(test::eventually([&] { return spooled_count(spool) == 210; }, kCollectorPatience, 20ms));
  EXPECT_EQ(collector.stop(SIGTERM), 0);
  std::istringstream error_lines(collector.error_output());
  int spool_lines = 0;
  for (std::string line; std::getline(error_lines, line);) spool_lines += line.find("syslog spool") != std::string::npos;
  EXPECT_EQ(spool_lines, 2) << collector.error_output();
  std::vector<std::string> spooled;
  for (const auto& item : reload_syslog_spool(spool)) spooled.push_back(item.line);
  EXPECT_TRUE(sequence_of(spooled, "tcp") == one_to(200));
  EXPECT_TRUE(sequence_of(spooled, "tcp2") == one_to(10));
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
