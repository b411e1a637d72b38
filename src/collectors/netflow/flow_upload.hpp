#pragma once
// Posting a batch of flows to the ingest URL: one JSON object per batch, sent once
// whatever the outcome.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collectors/netflow/flow_record.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::netflow {

inline constexpr std::string_view kNetflowLogTarget = "tarvexo_core::netflow";
inline constexpr std::size_t kMaxBatchFlows = 200;
inline constexpr std::chrono::seconds kIngestRequestTimeout{10};
// At flow rates one post at a time cannot keep up with the ingest's round trips:
// this many batches (each one exporter's) are out at once.
inline constexpr std::size_t kMaxFlowPostsInFlight = 32;
// Datagrams queued behind the first are taken this many at a time, at most this many
// times before the loop looks at its other events.
inline constexpr std::size_t kFlowDatagramsPerBatch = 64;
inline constexpr std::size_t kFlowBatchRoundsPerWake = 16;
// The kernel's queue for the socket: it holds what arrives while every post slot is
// taken, about a quarter of a second at 100,000 datagrams of 30 flows a second. Less
// may be granted; that is logged.
inline constexpr std::size_t kFlowReceiveQueueBytes = 64 * 1024 * 1024;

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

// The body of one post, written into one buffer.
std::string flow_batch_body(const FlowBatch& batch);
// The same, appended to `out` (a cleared body of an earlier post, whose room serves
// again).
void append_flow_batch_body(std::string& out, const FlowBatch& batch);

// Starts the post of the batch on the collector's transfer loop (on whose executor
// this runs); the body is written now, so the batch may be reused at once. The post
// goes once, whatever the outcome: a failed request and an answer outside 2xx are
// logged as warnings, the answer's body is dropped unread, and then `posted` runs on
// the loop's executor. An empty batch sends nothing: false, and `posted` never runs.
bool post_flow_batch(HttpTransferLoop& loop, const std::string& url, const FlowBatch& batch,
                     std::move_only_function<void()> posted);

}  // namespace tarvexo::collectors::netflow
