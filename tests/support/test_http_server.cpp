#include "support/test_http_server.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "foundation/text.hpp"

namespace tarvexo::test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kMaxTestBodyBytes = 64 * 1024 * 1024;

std::optional<std::string> header_value(const TestHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string TestHttpRequest::header(std::string_view name) const {
  return header_value(headers, name).value_or(std::string());
}

bool TestHttpRequest::has_header(std::string_view name) const { return header_value(headers, name).has_value(); }

bool TestHttpRequest::has_header_prefix(std::string_view prefix) const {
  for (const auto& entry : headers) {
    if (starts_with_ignore_ascii_case(entry.first, prefix)) return true;
  }
  return false;
}

struct TestHttpServer::State {
  Handler handler;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::vector<TestHttpRequest> requests;
  std::vector<std::thread> connections;
  std::set<int> open_sockets;
  bool stopping = false;
  std::condition_variable stopped;
  int handshake_failures = 0;
  int connections_accepted = 0;

  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxTestBodyBytes);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& message = parser.get();
      TestHttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      TestHttpResponse answer = handler(request);
      if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex);
        stopped.wait_for(lock, answer.delay, [this] { return stopping; });
        if (stopping) return;
      }
      if (answer.raw) {
        asio::write(stream, asio::buffer(*answer.raw), ec);
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      response.body() = std::move(answer.body);
      if (answer.chunked) {
        response.chunked(true);
      } else {
        response.prepare_payload();
      }
      response.keep_alive(message.keep_alive());
      if (answer.cut_after_headers) {
        http::response_serializer<http::string_body> serializer(response);
        http::write_header(stream, serializer, ec);
        return;
      }
      http::write(stream, response, ec);
      if (ec || !message.keep_alive()) return;
    }
  }

  void serve_connection(tcp::socket socket) {
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        std::lock_guard lock(mutex);
        ++handshake_failures;
      } else {
        serve(stream);
        stream.shutdown(ec);
      }
    } else {
      serve(socket);
    }
    std::lock_guard lock(mutex);
    open_sockets.erase(socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      ++connections_accepted;
      open_sockets.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve_connection(std::move(s)); });
    }
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      stopped.notify_all();
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mutex);
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
  }
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<TestTlsOptions> tls)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    auto& context = *state_->tls;
    context.use_certificate_chain(asio::buffer(tls->cert_pem));
    context.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    if (tls->configure) tls->configure(context.native_handle());
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

TestHttpServer::~TestHttpServer() { state_->stop(); }

std::uint16_t TestHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::url(std::string_view path, std::string_view host) const {
  return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int TestHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections_accepted;
}

int TestHttpServer::handshake_failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshake_failures;
}

}  // namespace tarvexo::test
