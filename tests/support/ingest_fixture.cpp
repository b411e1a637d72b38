#include "support/ingest_fixture.hpp"

#include <condition_variable>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarvexo::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct IngestFixture::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<IngestRequest> requests;
  unsigned status = 200;
  std::chrono::milliseconds delay{0};

  void serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    // One request per connection: an idle kept-alive connection would otherwise hold
    // this single-threaded server away from the next one.
    {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      unsigned answer;
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mutex);
        IngestRequest recorded{std::string(request.method_string()), std::string(request.target()),
                               std::string(request[http::field::content_type]), {}, request.body()};
        for (const auto& field : request) {
          recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        requests.push_back(std::move(recorded));
        answer = status;
        wait = delay;
      }
      changed.notify_all();
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
      http::response<http::string_body> response{static_cast<http::status>(answer), request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"ok":true})";
      response.keep_alive(false);
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  void run() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor.accept(ec);
      if (ec) return;  // closed by the destructor
      serve(std::move(socket));
    }
  }
};

IngestFixture::IngestFixture(const std::string& host) : state_(std::make_unique<State>()) {
  state_->host = host;
  tcp::endpoint endpoint(asio::ip::make_address(host), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

IngestFixture::~IngestFixture() {
  boost::system::error_code ec;
  state_->acceptor.cancel(ec);
  // A blocking accept is not woken by close on every system; shutting the listening
  // socket down is.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  state_->thread.join();
  state_->acceptor.close(ec);
}

std::uint16_t IngestFixture::port() const { return state_->acceptor.local_endpoint().port(); }

std::string IngestFixture::url(const std::string& path) const {
  std::string host = state_->host.find(':') != std::string::npos ? "[" + state_->host + "]" : state_->host;
  return "http://" + host + ":" + std::to_string(port()) + path;
}

void IngestFixture::set_status(unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}

void IngestFixture::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

std::vector<IngestRequest> IngestFixture::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool IngestFixture::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace tarvexo::test
