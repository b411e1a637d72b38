// The peer cache server spoken to over raw sockets, so that every byte of the
// answers and every refusal order is seen as a peer sees it.
#include "delivery/peercache/peer_cache_server.hpp"
#include "delivery/peercache/package_store.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
  // Everything until the server closes (or the 10 s receive limit).
  std::string receive_all() {
    std::string reply;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return reply;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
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
  std::this_thread::sleep_for(1500ms);
  const std::string reply = reader.receive_all();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(reply.size(), body.size());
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
