#pragma once
// Runs the NetFlow collector in-process on a runtime of its own, and sends it
// datagrams from chosen loopback addresses. Meant for a private network namespace.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collectors/netflow/netflow_collector.hpp"
#include "support/log_capture.hpp"
#include "support/test_http_server.hpp"

namespace tarvexo::test {

class RunningNetflowCollector {
 public:
  // Starts the collector and waits until it listens or has returned. Without a
  // timing it runs exactly as the collector mode does (`run_netflow_collector`).
  RunningNetflowCollector(collectors::netflow::NetflowCollectorConfig config,
                          std::optional<collectors::netflow::CollectorTiming> timing, const LogCapture& log);
  // Stops it with SIGINT if it still runs.
  ~RunningNetflowCollector();
  RunningNetflowCollector(const RunningNetflowCollector&) = delete;
  RunningNetflowCollector& operator=(const RunningNetflowCollector&) = delete;

  bool listening() const { return listening_; }
  // Sends the signal to the process and waits for the collector's exit status.
  int stop(int signal_number);
  // The exit status once it has returned by itself.
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  std::future<int> status_;
  std::thread thread_;
  bool listening_ = false;
  std::optional<int> exit_status_;
};

// Sends one datagram from `from` (a local address, any port) to `to`:`port`.
void send_datagram(const std::string& from, const std::string& to, std::uint16_t port,
                   const std::vector<std::uint8_t>& bytes);

// Waits until the server has recorded at least `count` requests; false on time-out.
[[nodiscard]] bool wait_for_requests(const TestHttpServer& server, std::size_t count, std::chrono::milliseconds timeout);

// Waits until no datagram waits in the receive queue of the UDP sockets bound to the
// port (read from /proc/net/udp and /proc/net/udp6); false on time-out.
[[nodiscard]] bool wait_until_udp_queue_empty(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tarvexo::test
