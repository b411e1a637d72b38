#pragma once
// A small forward proxy on loopback for tests of proxy settings: CONNECT opens a
// tunnel to the named host and port; any other request (a plain-HTTP request in
// absolute form) is answered by the proxy itself with 200 and the body
// "proxied {target}". The request lines are recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvexo::test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // "CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://host/ HTTP/1.1" ...
  std::vector<std::string> request_lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvexo::test
