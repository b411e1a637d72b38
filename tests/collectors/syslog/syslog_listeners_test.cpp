#include "collectors/syslog/syslog_listeners.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "collectors/syslog/syslog_tls.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace tarvexo::collectors::syslog {
namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // how long a test waits for something that should happen

// The listeners on a two-thread context, like the agent's runtime.
struct Rig {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::shared_ptr<SyslogListenerShared> shared = std::make_shared<SyslogListenerShared>();
  std::shared_ptr<SyslogConnectionLimiter> limiter;
  std::vector<std::thread> threads;

  explicit Rig(std::uint64_t max_conns = 16, std::size_t capacity = kSyslogChannelCapacity)
      : limiter(make_syslog_connection_limiter(max_conns)) {
    shared->channel = std::make_shared<SyslogLineChannel>(asio::make_strand(context), capacity);
  }
  ~Rig() {
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  void start() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }

  udp::endpoint start_udp() {
    udp::socket socket(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto at = socket.local_endpoint();
    asio::co_spawn(asio::make_strand(context), run_syslog_udp_listener(std::move(socket), shared), asio::detached);
    return at;
  }
  tcp::endpoint start_tcp() {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto at = acceptor.local_endpoint();
    asio::co_spawn(asio::make_strand(context), run_syslog_tcp_accept_loop(std::move(acceptor), shared, limiter),
                   asio::detached);
    return at;
  }
  tcp::endpoint start_tls(std::shared_ptr<ssl::context> tls) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto at = acceptor.local_endpoint();
    asio::co_spawn(asio::make_strand(context),
                   run_syslog_tls_accept_loop(std::move(acceptor), std::move(tls), shared, limiter), asio::detached);
    return at;
  }

  std::optional<SyslogBatchItem> try_take() {
    std::vector<SyslogBatchItem> got;
    if (shared->channel->take(got, 1) == 0) return std::nullopt;
    return std::move(got.front());
  }
  // Waits until `count` items arrived (or the patience ran out).
  std::vector<SyslogBatchItem> take(std::size_t count) {
    std::vector<SyslogBatchItem> items;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (items.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (auto item = try_take()) {
        items.push_back(std::move(*item));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return items;
  }
  // The lines of `count` items, taken as soon as they come: for channels far smaller
  // than what is sent, whose senders wait for every item taken.
  std::vector<std::string> take_lines(std::size_t count) {
    std::vector<std::string> lines;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (lines.size() < count && std::chrono::steady_clock::now() < give_up) {
      if (auto item = try_take()) {
        lines.push_back(std::move(item->line));
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
    return lines;
  }
  // Whatever arrives within a short while: for checking that nothing does.
  std::vector<SyslogBatchItem> take_for(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::vector<SyslogBatchItem> items;
    while (auto item = try_take()) items.push_back(std::move(*item));
    return items;
  }
};

std::vector<std::string> lines_of(const std::vector<SyslogBatchItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.line);
  return out;
}

// Whether the server closed the connection (within the patience).
template <class Stream>
bool closed_by_server(Stream& stream) {
  char byte;
  boost::system::error_code error;
  asio::read(stream, asio::buffer(&byte, 1), error);
  // A TLS peer may learn of the close through an alert first.
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == ssl::error::stream_truncated || error.category() == asio::error::get_ssl_category();
}

struct Client {
  asio::io_context context;
  tcp::socket socket{context};
  explicit Client(const tcp::endpoint& at) { socket.connect(at); }
  void send(std::string_view text) { asio::write(socket, asio::buffer(text)); }
};

// The client's identity goes into its context before the stream copies it.
ssl::context client_context(const test::CertificateFiles* identity) {
  ssl::context tls(ssl::context::tls_client);
  if (identity) {
    tls.use_certificate_chain_file(identity->certificate.string());
    tls.use_private_key_file(identity->key.string(), ssl::context::pem);
  }
  return tls;
}

struct TlsClient {
  asio::io_context context;
  ssl::context tls;
  ssl::stream<tcp::socket> stream;
  boost::system::error_code handshake_error;

  TlsClient(const tcp::endpoint& at, const test::CertificateFiles* identity = nullptr)
      : tls(client_context(identity)), stream(context, tls) {
    stream.next_layer().connect(at);
    stream.handshake(ssl::stream_base::client, handshake_error);
  }
  void send(std::string_view text) { asio::write(stream, asio::buffer(text)); }
  void close() {
    boost::system::error_code ignored;
    stream.shutdown(ignored);
    stream.next_layer().close(ignored);
  }
};

std::shared_ptr<ssl::context> self_signed_tls() {
  auto tls = build_syslog_tls_context({"127.0.0.1:0", std::nullopt, std::nullopt, std::nullopt});
  if (!tls) throw std::runtime_error(tls.error().message);
  return *tls;
}

// ---------------------------------------------------------------------------

TEST(SyslogUdpListener, DatagramLinesInOrderWithTheSender) {
  Rig rig;
  auto at = rig.start_udp();
  rig.start();
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(udp::v4(), 0));
  sender.send_to(asio::buffer(std::string_view(" \r\n\n")), at);
  sender.send_to(asio::buffer(std::string_view("<13>one\r\n<13>two\r\n<13>three")), at);
  sender.send_to(asio::buffer(std::string(9000, 'x')), at);

  auto items = rig.take(4);
  EXPECT_EQ(lines_of(items), (std::vector<std::string>{"<13>one", "<13>two", "<13>three", std::string(4000, 'x')}));
  for (const auto& item : items) {
    EXPECT_EQ(item.source_ip, "127.0.0.1");
    EXPECT_EQ(item.received_at.front(), '@');
  }
  EXPECT_TRUE(rig.take_for(100ms).empty());
}

TEST(SyslogUdpListener, RefusedSourcesAreDropped) {
  Rig rig;
  rig.shared->allowed_ips = {"10.9.9.9", "192.0.2.0/24"};
  auto at = rig.start_udp();
  rig.start();
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(udp::v4(), 0));
  sender.send_to(asio::buffer(std::string_view("<13>refused")), at);
  EXPECT_TRUE(rig.take_for(300ms).empty());
}

// A full channel does not cost the lines already taken: the listener waits for room
// and leaves what arrives meanwhile in the kernel's queue; once the channel is drained
// every line arrives, in order.
TEST(SyslogUdpListener, AFullChannelLosesNoLineTaken) {
  Rig rig(16, 3);
  auto at = rig.start_udp();
  rig.start();
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(udp::v4(), 0));
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("<13>datagram " + std::to_string(i));
    sender.send_to(asio::buffer(sent.back() + "\n<13>second of " + std::to_string(i)), at);
  }
  ASSERT_TRUE(test::eventually([&] { return rig.shared->channel->size() == 3; }, kPatience, 1ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.shared->channel->size(), 3u);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    expected.push_back(sent[static_cast<std::size_t>(i)]);
    expected.push_back("<13>second of " + std::to_string(i));
  }
  const std::vector<std::string> got = rig.take_lines(expected.size());
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " lines";
}

// The listener reads busy spells without the reactor and waits on it again after a
// quiet moment: spells of several batches each, apart and back to back, all arrive,
// in order.
TEST(SyslogUdpListener, SpellsOfDatagramsApartArriveWhole) {
  Rig rig;
  auto at = rig.start_udp();
  rig.start();
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(udp::v4(), 0));
  for (int spell = 0; spell < 3; ++spell) {
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) {
      sent.push_back("<13>spell " + std::to_string(spell) + " datagram " + std::to_string(i));
      sender.send_to(asio::buffer(sent.back()), at);
    }
    const std::vector<std::string> got = rig.take_lines(sent.size());
    EXPECT_TRUE(got == sent) << "spell " << spell << ": " << got.size() << " of " << sent.size() << " lines";
    if (spell == 0) std::this_thread::sleep_for(50ms);  // quiet: the socket goes back under watch
  }
  EXPECT_TRUE(rig.take_for(50ms).empty());
}

TEST(SyslogTcpListener, LastLineWithoutLineFeedArrivesWhenThePeerCloses) {
  Rig rig;
  auto at = rig.start_tcp();
  rig.start();
  {
    Client client(at);
    client.send("<13>first\n<13>sec");
    client.send("ond\r\n<13>last without line feed");
  }
  EXPECT_EQ(lines_of(rig.take(3)), (std::vector<std::string>{"<13>first", "<13>second", "<13>last without line feed"}));
}

TEST(SyslogTcpListener, SilentPeerLosesItsUnfinishedLineAndIsDisconnected) {
  Rig rig;
  rig.shared->limits.data_wait = 200ms;
  auto at = rig.start_tcp();
  rig.start();
  Client client(at);
  client.send("<13>complete\n<13>unfinished");
  EXPECT_TRUE(closed_by_server(client.socket));
  EXPECT_EQ(lines_of(rig.take_for(100ms)), (std::vector<std::string>{"<13>complete"}));
}

TEST(SyslogTcpListener, RefusedSourceIsClosedAtOnce) {
  Rig rig;
  rig.shared->allowed_ips = {"::1"};
  auto at = rig.start_tcp();
  rig.start();
  Client client(at);
  client.send("<13>refused\n");
  EXPECT_TRUE(closed_by_server(client.socket));
  EXPECT_TRUE(rig.take_for(100ms).empty());
}

TEST(SyslogTcpListener, OnePermitServesOneConnectionAtATime) {
  Rig rig(1);
  auto at = rig.start_tcp();
  rig.start();
  auto first = std::make_unique<Client>(at);
  first->send("<13>first\n");
  ASSERT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"<13>first"}));

  Client second(at);
  second.send("<13>second\n");
  EXPECT_TRUE(closed_by_server(second.socket));

  first.reset();
  // The permit comes back when the first connection's task has ended.
  std::vector<SyslogBatchItem> served;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (served.empty() && std::chrono::steady_clock::now() < deadline) {
    Client third(at);
    third.send("<13>third\n");
    served = rig.take_for(50ms);
  }
  EXPECT_EQ(lines_of(served), (std::vector<std::string>{"<13>third"}));
}

// A stream's sender can be slowed: a full channel holds the connection back (it reads
// nothing more) instead of dropping lines, and once the channel is drained every line
// arrives, in order.
TEST(SyslogTcpListener, AFullChannelHoldsTheSenderBackAndLosesNothing) {
  {
    Rig rig(16, 3);
    auto at = rig.start_tcp();
    rig.start();
    Client client(at);
    client.send("<13>1\n<13>2\n<13>3\n<13>4\n<13>5\n");
    ASSERT_TRUE(test::eventually([&] { return rig.shared->channel->size() == 3; }, kPatience, 1ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.shared->channel->size(), 3u);
    EXPECT_EQ(lines_of(rig.take(5)), (std::vector<std::string>{"<13>1", "<13>2", "<13>3", "<13>4", "<13>5"}));
    client.send("<13>6\n");
    EXPECT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"<13>6"}));
  }
  // A burst of many reads' worth, many times what the channel holds, with the line
  // the peer leaves unfinished as it closes.
  Rig rig(16, 64);
  auto at = rig.start_tcp();
  rig.start();
  std::string burst;
  std::vector<std::string> sent;
  for (int i = 0; i < 5000; ++i) {
    sent.push_back("<13>burst " + std::to_string(i));
    burst += sent.back() + "\n";
  }
  burst += "<13>last";
  sent.push_back("<13>last");
  {
    Client client(at);
    client.send(burst);
  }
  const std::vector<std::string> got = rig.take_lines(sent.size());
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " lines";
}

TEST(SyslogTlsListener, OctetCountedAndNewlineFramedMessagesOnOneConnection) {
  Rig rig;
  auto at = rig.start_tls(self_signed_tls());
  rig.start();
  TlsClient client(at);
  ASSERT_FALSE(client.handshake_error) << client.handshake_error.message();
  client.send("11 <13>1 hello<14>next\n");
  client.send("123456789 nine digits\n");
  client.send("70000 " + std::string(70000, 'b') + "8 <15>last");
  client.close();
  EXPECT_EQ(lines_of(rig.take(4)),
            (std::vector<std::string>{"<13>1 hello", "<14>next", "123456789 nine digits", std::string(4000, 'b')}));
  EXPECT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"<15>last"}));
}

TEST(SyslogTlsListener, SlowOctetCountTurnsIntoALine) {
  Rig rig;
  rig.shared->limits.octet_count_wait = 100ms;
  auto at = rig.start_tls(self_signed_tls());
  rig.start();
  TlsClient client(at);
  ASSERT_FALSE(client.handshake_error);
  client.send("12");
  std::this_thread::sleep_for(400ms);
  client.send(" rest\n");
  EXPECT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"12 rest"}));
}

TEST(SyslogTlsListener, StalledHandshakeGivesItsPermitBack) {
  Rig rig(1);
  rig.shared->limits.handshake_wait = 200ms;
  auto at = rig.start_tls(self_signed_tls());
  rig.start();
  Client silent(at);  // connects but never starts the handshake
  EXPECT_TRUE(closed_by_server(silent.socket));

  std::vector<SyslogBatchItem> served;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (served.empty() && std::chrono::steady_clock::now() < deadline) {
    TlsClient client(at);
    if (!client.handshake_error) {
      client.send("<13>after\n");
      served = rig.take(1);
    }
  }
  EXPECT_EQ(lines_of(served), (std::vector<std::string>{"<13>after"}));
}

TEST(SyslogTlsListener, StalledOctetCountedBodyEndsTheConnection) {
  Rig rig;
  rig.shared->limits.data_wait = 200ms;
  auto at = rig.start_tls(self_signed_tls());
  rig.start();
  TlsClient client(at);
  ASSERT_FALSE(client.handshake_error);
  client.send("20 only part");
  EXPECT_TRUE(closed_by_server(client.stream));
  EXPECT_TRUE(rig.take_for(100ms).empty());
}

TEST(SyslogTlsListener, ClientCertificatesChainToTheGivenCa) {
  test::TempDir dir;
  test::TestCa ca{"Collector clients"};
  test::TestCa other_ca{"Someone else"};
  auto ca_file = test::write_pem_file(dir.path(), "ca.crt", ca.certificate().cert_pem);
  auto trusted = test::write_certificate_files(dir.path(), "trusted", ca.issue_client("sender"));
  auto stranger = test::write_certificate_files(dir.path(), "stranger", other_ca.issue_client("stranger"));
  auto tls = build_syslog_tls_context({"127.0.0.1:0", std::nullopt, std::nullopt, ca_file.string()});
  ASSERT_TRUE(tls) << tls.error().message;

  Rig rig;
  auto at = rig.start_tls(*tls);
  rig.start();

  const std::vector<const test::CertificateFiles*> refused_identities = {nullptr, &stranger};
  for (const auto* identity : refused_identities) {
    TlsClient refused(at, identity);
    if (!refused.handshake_error) {
      // TLS 1.3 finishes the client's side before the server has checked it.
      boost::system::error_code error;
      asio::write(refused.stream, asio::buffer(std::string_view("<13>refused\n")), error);
      EXPECT_TRUE(closed_by_server(refused.stream));
    }
  }
  EXPECT_TRUE(rig.take_for(200ms).empty());

  TlsClient admitted(at, &trusted);
  ASSERT_FALSE(admitted.handshake_error) << admitted.handshake_error.message();
  admitted.send("<13>with a certificate\n");
  EXPECT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"<13>with a certificate"}));
}

// The lowest free descriptor number: a limit there leaves no descriptor for the next
// accept.
rlim_t lowest_free_descriptor() {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int lowest = 0;
  while (open.contains(lowest) && ::fcntl(lowest, F_GETFD) != -1) ++lowest;
  return static_cast<rlim_t>(lowest);
}

TEST(SyslogTcpListener, RunningOutOfDescriptorsDoesNotEndTheListener) {
  TARVEXO_RUN_WHERE_DESCRIPTORS_RUN_OUT();
  Rig rig;
  auto at = rig.start_tcp();
  rig.start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor exists before the limit
  rlimit tight = saved;
  tight.rlim_cur = lowest_free_descriptor();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  client.connect(at);
  std::this_thread::sleep_for(300ms);  // the collector's accept fails with "too many open files" meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  asio::write(client, asio::buffer(std::string_view("<13>after the shortage\n")));
  EXPECT_EQ(lines_of(rig.take(1)), (std::vector<std::string>{"<13>after the shortage"}));
}

TEST(SyslogConnectionLimiter, NoLimitGivenMeansOnePermit) {
  EXPECT_EQ(make_syslog_connection_limiter(0)->capacity(), 1u);
  EXPECT_EQ(make_syslog_connection_limiter(8)->capacity(), 8u);
  EXPECT_EQ(make_syslog_connection_limiter(8)->available(), 8u);
}

TEST(AcceptErrors, ConnectionLevelErrorsKeepTheListener) {
  // As the socket layer reports them.
  auto system_error = [](int number) { return boost::system::error_code(number, boost::system::system_category()); };
  EXPECT_TRUE(accept_error_is_transient(asio::error::connection_aborted));
  EXPECT_TRUE(accept_error_is_transient(system_error(EMFILE)));
  EXPECT_TRUE(accept_error_is_transient(system_error(ENFILE)));
  EXPECT_TRUE(accept_error_is_transient(system_error(EPROTO)));
  EXPECT_TRUE(accept_error_is_transient(system_error(ENOBUFS)));
  EXPECT_FALSE(accept_error_is_transient(asio::error::operation_aborted));
  EXPECT_FALSE(accept_error_is_transient(asio::error::bad_descriptor));
  EXPECT_FALSE(accept_error_is_transient(system_error(EINVAL)));
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
