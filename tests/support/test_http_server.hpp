#pragma once
// A small HTTP/1.1 server on loopback for tests of HTTPS clients: plain or TLS, one
// thread per connection, keep-alive, every request recorded. Answers come from the
// test's handler; a response can be delayed, sent in chunks without a length, or cut
// off after its headers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace tarvexo::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched in any letter case; none when absent.
std::optional<std::string> header_value(const TestHeaders& headers, std::string_view name);

struct TestHttpRequest {
  std::string method{};
  std::string target{};
  TestHeaders headers{};
  std::string body{};

  // The first value of the header, matched in any letter case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Whether any header name begins with `prefix`, in any letter case.
  bool has_header_prefix(std::string_view prefix) const;
};

struct TestHttpResponse {
  int status = 200;
  TestHeaders headers{};
  std::string body{};
  // Sent in chunks, without Content-Length.
  bool chunked = false;
  // Before the answer; cut short when the server stops, so it may be very long.
  std::chrono::milliseconds delay{0};
  // Only the status line and the headers go out, announcing the body; then the
  // connection closes before any of it.
  bool cut_after_headers = false;
  // Sent as they are in place of a response (after the delay); then the connection
  // closes.
  std::optional<std::string> raw{};
};

struct TestTlsOptions {
  std::string cert_pem{};
  std::string key_pem{};
  // Further settings of the server's context (versions, suites ...).
  std::function<void(SSL_CTX*)> configure{};
};

class TestHttpServer {
 public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

  // Listens on 127.0.0.1 at a free port.
  explicit TestHttpServer(Handler handler, std::optional<TestTlsOptions> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "https://{host}:{port}{path}", or http for a plain server.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  std::vector<TestHttpRequest> requests() const;
  // Connections accepted so far.
  int connections_accepted() const;
  // Connections whose TLS handshake failed.
  int handshake_failures() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvexo::test
