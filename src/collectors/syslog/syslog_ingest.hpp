#pragma once
// Posting batches to the ingest URL.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_forwarding.hpp"
#include "collectors/syslog/syslog_post_lane.hpp"
#include "host/http_client.hpp"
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
// (the orderly stop has a deadline). The batch is read on the blocking pool: it must
// stay alive and unchanged until the post is over.
boost::asio::awaitable<Result<void>> post_syslog_batch(SharedHttpClient client, std::string url,
                                                       const SyslogItems& batch,
                                                       std::optional<std::string> device_id,
                                                       std::optional<std::chrono::milliseconds> limit = {});

// Posts the lane's batches as `post_syslog_batch` does, one after another in one job
// on the blocking pool, until one fails or nothing is queued behind the last.
boost::asio::awaitable<void> post_syslog_lane(SharedHttpClient client, std::string url,
                                              std::shared_ptr<SyslogPostLane> lane,
                                              std::optional<std::string> device_id);

}  // namespace tarvexo::collectors::syslog
