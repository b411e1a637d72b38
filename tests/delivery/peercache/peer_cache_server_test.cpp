// The peer cache server spoken to over raw sockets, so that every byte of the
// answers and every refusal order is seen as a peer sees it.
#include "delivery/peercache/peer_cache_server.hpp"
#include "delivery/peercache/package_store.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::delivery::peercache {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

constexpr std::string_view kToken = "0123456789abcdef";
const std::string kHash = std::string(60, 'a') + "1234";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string error_head(std::string_view status) {
  return peer_cache_response_head(status, "text/plain", 0);
}

class Connection {
 public:
  // A small `receive_buffer` (set before connecting, so the window stays small) keeps
  // the server's sends partial and its socket full.
  explicit Connection(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { ASSERT_TRUE(write_all(fd_.get(), bytes)); }
  // Everything until the server closes (or the 10 s receive limit); what was read
  // before comes first.
  std::string receive_all() {
    std::string reply = std::exchange(early_, {});
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended_by_reset_ = n < 0 && errno == ECONNRESET;
        return reply;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads until the answer's head is complete; the bytes stay for receive_all.
  bool receive_head() {
    char buffer[256];
    while (early_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      early_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits, without reading, until the server ends the connection (10 s at most).
  [[nodiscard]] bool wait_for_hang_up() {
    pollfd watched{fd_.get(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 10000) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Whether the last receive_all ended in a reset rather than an orderly close.
  bool ended_by_reset() const { return ended_by_reset_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string early_;
  bool ended_by_reset_ = false;
};

class PeerCacheServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store());
    ASSERT_TRUE(runtime_.start());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  fs::path store() const { return dir_ / "pkg-cache"; }

  void start(PeerCacheServerSettings settings = {}) {
    settings.store_dir = store();
    settings.token = std::string(kToken);
    tcp::acceptor listener(runtime_.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    server_ = PeerCacheServerTask::start(runtime_.executor(), std::move(listener), std::move(settings));
  }

  std::string exchange(std::string_view request) {
    Connection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.send(request);
    return connection.receive_all();
  }

  static std::string get(std::string_view target, std::string_view token_line = "X-Tarvexo-Cache-Token: 0123456789abcdef") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: peer\r\n" + std::string(token_line) + "\r\n\r\n";
  }

  test::TempDir dir_;
  Runtime runtime_;
  std::unique_ptr<PeerCacheServerTask> server_;
  std::uint16_t port_ = 0;
};

TEST_F(PeerCacheServerTest, AnswersInCheckOrder) {
  start();
  test::write_text_file(store() / kHash, "package bytes");
  test::write_text_file(store() / (std::string(63, 'b') + "c"), "");
  fs::create_symlink(store() / kHash, store() / (std::string(63, 'd') + "e"));
  fs::create_directory(store() / std::string(64, 'f'));
  test::write_text_file(store() / std::string(64, '9'), "");
  fs::resize_file(store() / std::string(64, '9'), kMaxPackageBytes + 1);

  const std::string health = peer_cache_response_head("200 OK", "application/json", 11) + R"({"ok":true})";
  const std::string served = peer_cache_file_response_head(13) + "package bytes";
  const std::string forbidden = error_head("403 Forbidden");
  const std::string not_found = error_head("404 Not Found");
  const std::string not_allowed = error_head("405 Method Not Allowed");
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {get("/health"), health},
      {get("/health?probe=1"), health},
      {get("/health", "x-tarvexo-cache-token:   0123456789abcdef  "), health},
      {get("/health", ""), forbidden},
      {get("/health", "X-Tarvexo-Cache-Token: 0123456789abcde"), forbidden},
      {get("/nowhere", "X-Tarvexo-Cache-Token: wrong"), forbidden},
      {"HEAD /health HTTP/1.1\r\n\r\n", not_allowed},
      {"get /health HTTP/1.1\r\nX-Tarvexo-Cache-Token: 0123456789abcdef\r\n\r\n", not_allowed},
      {"\r\n\r\n", not_allowed},
      {get("/pkg/" + kHash), served},
      {get("/pkg/" + upper(kHash)), served},
      {get("/pkg/" + kHash + "?x"), served},
      {get("/pkg/" + kHash.substr(1)), not_found},
      {get("/pkg/" + kHash + "a"), not_found},
      {get("/pkg/" + kHash + "/"), not_found},
      {get("/pkg/../pkg-cache/" + kHash), not_found},
      {get("/pkg/%2e%2e/" + kHash.substr(6)), not_found},
      {get("/pkg/" + std::string(63, 'd') + "e"), not_found},
      {get("/pkg/" + std::string(64, 'f')), not_found},
      {get("/pkg/" + std::string(64, '9')), not_found},
      {get("/pkg/" + std::string(64, '0')), not_found},
      {get("/pkg/" + std::string(63, 'b') + "c"), peer_cache_file_response_head(0)},
      {get("/other"), not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.request;
}

TEST_F(PeerCacheServerTest, HeadLimitAndDeadline) {
  start({.head_deadline = 300ms});
  EXPECT_EQ(exchange(std::string(kMaxRequestHeadBytes, 'a')), error_head("431 Request Header Fields Too Large"));
  // A head of exactly 4096 bytes that ends in its last four is read.
  std::string exact = get("/health");
  exact.insert(exact.size() - 4, "\r\nX-Pad: " + std::string(kMaxRequestHeadBytes - exact.size() - 9, 'p'));
  ASSERT_EQ(exact.size(), kMaxRequestHeadBytes);
  EXPECT_TRUE(exchange(exact).starts_with("HTTP/1.1 200 OK\r\n"));
  // A client that says nothing is dropped without an answer.
  Connection silent(port_);
  EXPECT_EQ(silent.receive_all(), "");
}

TEST_F(PeerCacheServerTest, NinthConnectionIsClosedAndTheEightAreServed) {
  start();
  std::vector<std::unique_ptr<Connection>> held;
  for (std::size_t i = 0; i < kPeerCacheConnectionPermits; ++i) {
    held.push_back(std::make_unique<Connection>(port_));
    held.back()->send("GET /health HTTP/1.1\r\n");
  }
  Connection ninth(port_);
  EXPECT_EQ(ninth.receive_all(), "");
  for (auto& connection : held) {
    connection->send("X-Tarvexo-Cache-Token: 0123456789abcdef\r\n\r\n");
    EXPECT_TRUE(connection->receive_all().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // The permits came back: a new connection is served.
  EXPECT_TRUE(exchange(get("/health")).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(PeerCacheServerTest, AStalledReaderLosesItsConnection) {
  start({.write_stall_limit = 200ms});
  const std::string body(32 * 1024 * 1024, 'x');
  test::write_text_file(store() / kHash, body);
  Connection reader(port_);
  reader.send(get("/pkg/" + kHash));
  // Reads nothing until the server gives up on it.
  ASSERT_TRUE(reader.wait_for_hang_up());
  const std::string reply = reader.receive_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(reply.size(), body.size());
  EXPECT_TRUE(reader.ended_by_reset());
}

std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return bytes;
}

constexpr int kSmallReceiveBuffer = 4096;

// The body is far larger than every buffer between the two ends, and the reader
// takes little at a time: the server meets a full socket many times over.
TEST_F(PeerCacheServerTest, ASlowReaderGetsTheWholeBodyInOrder) {
  start();
  const std::string body = patterned_bytes(24 * 1024 * 1024);
  test::write_text_file(store() / kHash, body);
  Connection reader(port_, kSmallReceiveBuffer);
  reader.send(get("/pkg/" + kHash));
  const std::string reply = reader.receive_all();
  EXPECT_FALSE(reader.ended_by_reset());
  const std::string head = peer_cache_file_response_head(body.size());
  ASSERT_EQ(reply.size(), head.size() + body.size());
  EXPECT_EQ(reply.substr(0, head.size()), head);
  EXPECT_TRUE(reply.compare(head.size(), body.size(), body) == 0) << "body bytes differ";
}

// The head promised the opened file's size; the file then changes while the server
// waits for the reader. A longer file is cut at the promised length; a shorter one
// cannot fill it, and the connection is reset so the short body never looks whole.
TEST_F(PeerCacheServerTest, AFileThatChangesUnderTheSendKeepsToTheContentLength) {
  start();
  constexpr std::size_t kBodyBytes = 32 * 1024 * 1024;
  const std::string body = patterned_bytes(kBodyBytes);
  const std::string head = peer_cache_file_response_head(kBodyBytes);
  struct Case {
    std::string_view change;
    std::uintmax_t new_size;
    bool whole;
  };
  const Case cases[] = {
      {"grows", kBodyBytes + 1024 * 1024, true},
      {"shrinks", 1024 * 1024, false},
      {"emptied", 0, false},
  };
  for (const auto& c : cases) {
    test::write_text_file(store() / kHash, body);
    Connection reader(port_, kSmallReceiveBuffer);
    reader.send(get("/pkg/" + kHash));
    ASSERT_TRUE(reader.receive_head()) << c.change;
    fs::resize_file(store() / kHash, c.new_size);
    const std::string reply = reader.receive_all();
    EXPECT_TRUE(reply.starts_with(head)) << c.change;
    if (c.whole) {
      ASSERT_EQ(reply.size(), head.size() + kBodyBytes) << c.change;
      EXPECT_TRUE(reply.compare(head.size(), kBodyBytes, body) == 0) << c.change;
      EXPECT_FALSE(reader.ended_by_reset()) << c.change;
    } else {
      EXPECT_LT(reply.size(), head.size() + kBodyBytes) << c.change;
      EXPECT_TRUE(reader.ended_by_reset()) << c.change;
    }
  }
}

TEST_F(PeerCacheServerTest, StoppingReleasesThePort) {
  start();
  server_->stop();
  EXPECT_TRUE(server_->finished());
  tcp::acceptor again(runtime_.executor());
  boost::system::error_code error;
  again.open(tcp::v4(), error);
  again.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
}  // namespace tarvexo::delivery::peercache
