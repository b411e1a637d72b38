#include "support/ws_relay.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarvexo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TestWsRelay::State {
  Script script;
  TestWsRelayOptions options;
  std::optional<asio::ssl::context> tls;
  asio::io_context accept_context;
  tcp::acceptor acceptor{accept_context};
  std::uint16_t port = 0;
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  int running_scripts = 0;
  std::vector<std::thread> connections;

  void wait_until_stopping() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }
};

namespace {

template <class Ws>
class Peer final : public TestWsPeer {
 public:
  Peer(asio::io_context& context, std::unique_ptr<Ws> ws, TestWsRelay::State& state)
      : context_(context), ws_(std::move(ws)), state_(state) {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
  }

  TestWsFrame read(std::chrono::milliseconds limit) override {
    beast::flat_buffer buffer;
    std::optional<error_code> result;
    ws_->async_read(buffer, [&](const error_code& ec, std::size_t) { result = ec; });
    context_.restart();
    context_.run_for(limit);
    if (!result) {
      error_code ignored;
      beast::get_lowest_layer(*ws_).close(ignored);
      context_.restart();
      context_.run();
      return {TestWsFrame::Kind::timed_out, {}};
    }
    if (*result == websocket::error::closed) return {TestWsFrame::Kind::close, {}};
    if (*result) return {TestWsFrame::Kind::ended, result->message()};
    return {ws_->got_text() ? TestWsFrame::Kind::text : TestWsFrame::Kind::binary,
            beast::buffers_to_string(buffer.data())};
  }

  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view bytes) override { return write(false, bytes); }

  bool ping(std::string_view payload) override {
    error_code ec;
    ws_->ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  void close() override {
    error_code ec;
    ws_->close(websocket::close_code::normal, ec);
  }

  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  void hold() override { state_.wait_until_stopping(); }

  std::vector<std::string> pongs() const override {
    std::lock_guard lock(mutex_);
    return pongs_;
  }

 private:
  bool write(bool text, std::string_view data) {
    error_code ec;
    ws_->text(text);
    ws_->write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  asio::io_context& context_;
  std::unique_ptr<Ws> ws_;
  TestWsRelay::State& state_;
  mutable std::mutex mutex_;
  std::vector<std::string> pongs_;
};

template <class Ws>
void accept_and_run(asio::io_context& context, std::unique_ptr<Ws> ws, TestWsRelay::State& state) {
  ws->auto_fragment(false);
  error_code ec;
  ws->accept(ec);
  if (ec) return;
  Peer<Ws> peer(context, std::move(ws), state);
  state.script(peer);
}

void serve(const std::shared_ptr<TestWsRelay::State>& state, tcp::socket socket, asio::io_context& context) {
  if (state->options.silent) {
    state->wait_until_stopping();
    return;
  }
  if (!state->tls) {
    accept_and_run(context, std::make_unique<websocket::stream<tcp::socket>>(std::move(socket)), *state);
    return;
  }
  using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;
  auto ws = std::make_unique<Ws>(std::move(socket), *state->tls);
  error_code ec;
  ws->next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (!ec) accept_and_run(context, std::move(ws), *state);
}

}  // namespace

TestWsRelay::TestWsRelay(Script script, TestWsRelayOptions options) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->options = std::move(options);
  if (state_->options.tls) {
    auto& tls = *state_->options.tls;
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls.cert_pem));
    state_->tls->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
    if (tls.configure) tls.configure(state_->tls->native_handle());
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([state = state_] {
    for (;;) {
      auto context = std::make_shared<asio::io_context>();
      error_code ec;
      tcp::socket socket = state->acceptor.accept(*context, ec);
      std::lock_guard lock(state->mutex);
      if (ec || state->stopping) return;
      auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
      ++state->running_scripts;
      state->connections.emplace_back([state, shared_socket, context] {
        serve(state, std::move(*shared_socket), *context);
        std::lock_guard done(state->mutex);
        --state->running_scripts;
        state->changed.notify_all();
      });
    }
  });
}

TestWsRelay::~TestWsRelay() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // The accepting thread wakes for one more connection and sees the stop.
  {
    asio::io_context context;
    tcp::socket wake(context);
    error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ignored);
  }
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  {
    std::lock_guard lock(state_->mutex);
    connections = std::move(state_->connections);
  }
  for (auto& thread : connections) thread.join();
}

std::uint16_t TestWsRelay::port() const { return state_->port; }

std::string TestWsRelay::url(std::string_view path, std::string_view host) const {
  return std::string(state_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(state_->port) +
         std::string(path);
}

void TestWsRelay::wait_for_scripts() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->running_scripts == 0; });
}

TestWsFrame read_until_text(TestWsPeer& peer, std::string& binary, std::chrono::milliseconds limit) {
  for (;;) {
    TestWsFrame frame = peer.read(limit);
    if (frame.kind != TestWsFrame::Kind::binary) return frame;
    binary += frame.data;
  }
}

bool read_output_until(TestWsPeer& peer, std::string& binary, std::string_view needle,
                       std::chrono::milliseconds limit) {
  while (binary.find(needle) == std::string::npos) {
    TestWsFrame frame = peer.read(limit);
    if (frame.kind != TestWsFrame::Kind::binary) return false;
    binary += frame.data;
  }
  return true;
}

}  // namespace tarvexo::test
