#pragma once
// The NetFlow/IPFIX collector mode: one UDP socket, datagrams from allowed exporters
// decoded into flows, flows posted in batches to the ingest URL.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "collectors/netflow/flow_upload.hpp"

namespace tarvexo::collectors::netflow {

inline constexpr std::string_view kDefaultNetflowBind = "0.0.0.0:2055";
inline constexpr std::chrono::seconds kBatchFlushInterval{5};

struct NetflowCollectorConfig {
  std::string ingest_url;  // already normalised by the command line
  std::string bind_address = std::string(kDefaultNetflowBind);  // host:port
  std::vector<std::string> allowed_sources;  // empty: every sender is accepted
};

// The orderly stop waits this long at most for the last posts.
inline constexpr std::chrono::seconds kNetflowStopDeadline{10};

// How often the pending flows go out when no batch fills up, and how long the stop
// waits for the last posts. Tests shorten or lengthen them; the collector mode uses
// the defaults.
struct CollectorTiming {
  std::chrono::milliseconds flush_interval = kBatchFlushInterval;
  std::chrono::milliseconds stop_deadline = kNetflowStopDeadline;
};

// Runs the collector until SIGINT or SIGTERM; the flows still pending are posted
// (within the stop's deadline) before it returns 0. Returns 1 when it cannot start.
// It reads, and posts what one worker can, on the executor it runs on; the second
// posting lane runs on `second_worker`, the second worker of a split runtime.
boost::asio::awaitable<int> netflow_collector(NetflowCollectorConfig config,
                                              boost::asio::any_io_executor second_worker,
                                              CollectorTiming timing = {});

// Runs `netflow_collector` as the only job of the process on a split runtime of its
// own and returns the process exit status.
int run_netflow_collector(const NetflowCollectorConfig& config);

}  // namespace tarvexo::collectors::netflow
