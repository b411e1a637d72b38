#pragma once
// A plain-HTTP ingest endpoint on a loopback address that records every request and
// answers with a chosen status, for the collectors' upload tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvexo::test {

struct IngestRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class IngestFixture {
 public:
  // Listens on `host` (a loopback address) at a free port.
  explicit IngestFixture(const std::string& host = "127.0.0.1");
  ~IngestFixture();
  IngestFixture(const IngestFixture&) = delete;
  IngestFixture& operator=(const IngestFixture&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(const std::string& path = "/ingest") const;

  // The status of every later answer (200 at first).
  void set_status(unsigned status);
  // Answers only after this delay (the request is recorded at once).
  void set_delay(std::chrono::milliseconds delay);

  std::vector<IngestRequest> requests() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvexo::test
