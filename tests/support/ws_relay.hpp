#pragma once
// A scripted WebSocket relay on loopback for tests of the remote shell: plain or TLS,
// each connection handed to the test's script on a thread of its own, which reads
// and sends frames synchronously. The agent's pongs are recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_http_server.hpp"

namespace tarvexo::test {

struct TestWsFrame {
  enum class Kind { text, binary, close, ended, timed_out };
  Kind kind = Kind::ended;
  std::string data{};
};

class TestWsPeer {
 public:
  virtual ~TestWsPeer() = default;
  // The next text or binary frame; a close frame, the end of the stream or no frame
  // within `limit` as such.
  virtual TestWsFrame read(std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // A close frame, then the wait for the agent's.
  virtual void close() = 0;
  // The connection closes without a close frame.
  virtual void drop() = 0;
  // Stops reading until the relay is destroyed or the agent closes the connection.
  virtual void hold() = 0;
  // The payloads of the pongs seen so far.
  virtual std::vector<std::string> pongs() const = 0;
};

struct TestWsRelayOptions {
  std::optional<TestTlsOptions> tls{};
  // Accepts the TCP connection and then says nothing: no TLS, no WebSocket handshake.
  bool silent = false;
};

class TestWsRelay {
 public:
  using Script = std::function<void(TestWsPeer&)>;

  // Listens on 127.0.0.1 at a free port.
  explicit TestWsRelay(Script script, TestWsRelayOptions options = {});
  ~TestWsRelay();
  TestWsRelay(const TestWsRelay&) = delete;
  TestWsRelay& operator=(const TestWsRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}", or wss.
  std::string url(std::string_view path = "/ws/pty", std::string_view host = "127.0.0.1") const;
  // Waits until every script has returned.
  void wait_for_scripts();

  // Shared with the connection threads.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads binary frames, collecting their bytes, until a text frame (returned) or the
// end. `binary` gets the collected bytes.
TestWsFrame read_until_text(TestWsPeer& peer, std::string& binary,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
// Reads binary frames until their bytes contain `needle`; false at any other frame.
bool read_output_until(TestWsPeer& peer, std::string& binary, std::string_view needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarvexo::test
