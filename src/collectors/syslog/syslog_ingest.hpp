#pragma once
// Posting batches to the ingest URL, on the collector's own transfer loop: the posts
// run on the collector's strand, beside the forwarding loop, without a thread taking
// each one over.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_forwarding.hpp"
#include "collectors/syslog/syslog_post_lane.hpp"
#include "host/http_transfer_loop.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

inline constexpr std::chrono::seconds kSyslogPostTimeout{12};

// The collector's client: every request times out after 12 seconds in all, the
// extra CA certificates are trusted beside the system's roots, and plain HTTP goes
// only to a loopback host. When that client cannot be built, one with default
// settings serves instead.
SharedHttpClient make_syslog_http_client(std::vector<Bytes> extra_root_certificates);

// POSTs the batch body to the URL as given, with Content-Type "application/json".
// An empty batch succeeds without a request. A transport error gives "http error: {}",
// a status outside 200 to 299 "http status {}" (code and reason); the body of the
// answer is dropped unread, whatever its size. `limit` shortens the client's time-out
// (the orderly stop has a deadline). Without a loop (no client could be built) every
// post fails. Awaited on the loop's executor; the batch is written into the body
// before the first suspension.
boost::asio::awaitable<Result<void>> post_syslog_batch(HttpTransferLoop* loop, std::string url,
                                                       const SyslogItems& batch,
                                                       std::optional<std::string> device_id,
                                                       std::optional<std::chrono::milliseconds> limit = {});

// Posts the lane's batches as `post_syslog_batch` does, one after another, until one
// fails or nothing is queued behind the last. Once the lane has ended (the orderly
// stop took what it had not delivered), the loop is not touched again. Delivered
// batches go to `recycler` when there is one.
boost::asio::awaitable<void> post_syslog_lane(HttpTransferLoop* loop, std::string url,
                                              std::shared_ptr<SyslogPostLane> lane,
                                              std::optional<std::string> device_id,
                                              std::shared_ptr<SyslogItemRecycler> recycler = nullptr);

}  // namespace tarvexo::collectors::syslog
