#pragma once
// Posting a batch of flows to the ingest URL: one JSON object per batch, sent once
// whatever the outcome.

#include <chrono>
#include <optional>
#include <span>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collectors/netflow/flow_record.hpp"
#include "host/http_post_loop.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/runtime.hpp"
#include "foundation/unique_function.hpp"

namespace tarvexo::collectors::netflow {

inline constexpr std::string_view kNetflowLogTarget = "tarvexo_core::netflow";
inline constexpr std::size_t kMaxBatchFlows = 200;
inline constexpr std::chrono::seconds kIngestRequestTimeout{10};
// Lanes that post the bodies, one for each worker of the runtime, each with its own
// connections: the first on the collector's worker, the second on the other.
inline constexpr std::size_t kFlowPostingLanes = kRuntimeWorkerThreads;
static_assert(kFlowPostingLanes == 2);
// At flow rates one post at a time cannot keep up with the ingest's round trips: at
// most this many batches (each one exporter's) are handed to the posting lanes and
// not yet answered, as many as the lanes have connections, all of them posts in
// flight or about to be, since a lane takes a batch only when it can start it at
// once; past it the collector reads no more datagrams until one comes back.
inline constexpr std::size_t kMaxFlowBatchesOut = kFlowPostingLanes * kMaxPostLoopConnections;
// A lane looks for its posts' answers at most this often, all that came in at once:
// at flow rates an answer comes every few microseconds, and waking a worker for each
// cost more than reading it. Its posts come back this much later at most, so that
// kMaxFlowBatchesOut posts out still carry far more than the collector posts.
inline constexpr std::chrono::microseconds kFlowAnswerPause{500};
// Datagrams are taken this many at a time, at most this many times a turn before the
// loop has a turn for its other events; after a turn that emptied the kernel's queue
// the drain lets datagrams gather this long (the queue below holds far more). At
// 100,000 datagrams a second a pause's datagrams fill about 15 bodies, which the
// first lane's connections take without the second.
inline constexpr std::size_t kFlowDatagramsPerBatch = 64;
inline constexpr std::size_t kFlowBatchRoundsPerTurn = 16;
inline constexpr std::chrono::microseconds kFlowGatherPause{1000};
// The kernel's queue for the socket: it holds what arrives while the collector cannot
// hand over more batches, about a quarter of a second at 100,000 datagrams of 30 flows a second. Less
// may be granted; that is logged.
inline constexpr std::size_t kFlowReceiveQueueBytes = 64 * 1024 * 1024;

// The body of one post: the flows of one exporter, in arrival order. The collector
// writes it straight from its pending list (append_flow_batch_body); the record
// declares the wire form.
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

// Scheme, host and written port of the URL (what is logged of it); "" for a URL the
// URL reader refuses.
std::string ingest_display_form(std::string_view url);

// The body of one post, the flows of `exporter`, appended to `out`: what
// json::append_compact writes of the FlowBatch.
void append_flow_batch_body(std::string& out, std::string_view exporter, std::span<const FlowRecord> flows);

// What a post's outcome is logged with after "NetFlow batch gönderilemedi: ": the
// client's error, or the status of an answer outside 2xx; nothing after any other
// answer, whose body is dropped unread.
std::optional<std::string> flow_post_failure(const Result<HttpResponse>& response);

// The end of one post: its failure, if any.
using FlowPostDone = UniqueFunction<void(std::optional<std::string> failure)>;

// Posts a batch's body once on the post loop, whatever the outcome, and calls
// `done` exactly once, with the outcome, from the loop's executor. The body's room
// is the loop's spare body afterwards.
void post_flow_batch(HttpPostLoop& loop, const std::string& url, std::string body, FlowPostDone done);

}  // namespace tarvexo::collectors::netflow
