#pragma once
// Posting a batch of flows to the ingest URL: one JSON object per batch, sent once
// whatever the outcome.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collectors/netflow/flow_record.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::netflow {

inline constexpr std::string_view kNetflowLogTarget = "tarvexo_core::netflow";
inline constexpr std::size_t kMaxBatchFlows = 200;
inline constexpr std::chrono::seconds kIngestRequestTimeout{10};
// The ingest's answer is never read; this only bounds what the client takes in.
inline constexpr std::uint64_t kMaxIngestResponseBytes = 64 * 1024;

// The body of one post: the flows of one exporter, in arrival order.
struct FlowBatch {
  std::string exporter_ip;
  std::vector<FlowRecord> flows;

  static constexpr auto json_fields() {
    return std::tuple{json::required("exporter_ip", &FlowBatch::exporter_ip),
                      json::required("flows", &FlowBatch::flows)};
  }
};

// The client of the ingest posts: 10-second requests, the default trusted roots
// only, plain HTTP to loopback addresses.
Result<SharedHttpClient> make_ingest_client();

// Scheme and authority of the URL (what is logged of it), ending before the first
// "/", "?" or "#" after "://"; or "" without "://".
std::string ingest_display_form(std::string_view url);

// Posts the batch once and empties it, whatever the outcome; an empty batch sends
// nothing. A failed request and an answer outside 2xx are logged as warnings.
boost::asio::awaitable<void> post_flow_batch(SharedHttpClient client, const std::string& url,
                                             FlowBatch& batch);

}  // namespace tarvexo::collectors::netflow
