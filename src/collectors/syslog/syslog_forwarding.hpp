#pragma once
// The forwarding engine of the syslog collector: items gather in a batch buffer, go to
// the ingest in batches of at most 200, and wait in a pending queue of at most 20000
// (mirrored to the spool file) while the ingest cannot take them, with a doubling
// back-off between attempts.
//
// Everything here runs on the collector task, one step at a time. The steps reach
// the outside only through SyslogForwardingServices, so they can be driven with a fake
// ingest and clock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_item.hpp"
#include "collectors/syslog/syslog_post_lane.hpp"
#include "collectors/syslog/syslog_spool.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

inline constexpr std::size_t kSyslogBatchSize = 200;
inline constexpr std::size_t kMaxPendingSyslogItems = 20000;
inline constexpr std::chrono::seconds kInitialSyslogBackoff{2};
inline constexpr std::chrono::seconds kMaxSyslogBackoff{60};
inline constexpr int kMaxBatchesPerTick = 5;
inline constexpr std::string_view kSyslogLogTarget = "tarvexo_core::syslog";

// The body posted to the ingest; it is only ever written, from a batch kept elsewhere.
struct SyslogBatchBody {
  std::optional<std::string_view> device_id;
  std::span<const SyslogBatchItem> entries;

  static constexpr auto json_fields() {
    return std::tuple{json::omit_absent("device_id", &SyslogBatchBody::device_id),
                      json::required("entries", &SyslogBatchBody::entries)};
  }
};

std::string syslog_batch_body(const SyslogItems& batch, const std::optional<std::string>& device_id);
// The same, appended to `out` (a cleared body of an earlier batch, whose room serves
// again).
void append_syslog_batch_body(std::string& out, const SyslogItems& batch,
                              const std::optional<std::string>& device_id);

struct SyslogBatchSplit {
  SyslogItems batch;  // at most 200 items, older pending items first
  SyslogItems rest;   // buffer items that did not fit
};

// Takes the whole buffer (leaving it empty) and fills a batch from the front of the
// pending queue first, then from the taken buffer.
SyslogBatchSplit take_syslog_batch(SyslogItems& buffer, SyslogPendingQueue& pending);

// Appends the items to the back of the queue and drops the oldest beyond 20000.
void append_capped_syslog_items(SyslogPendingQueue& pending, SyslogItems items);

// A batch whose post failed goes back to the front of the queue, where it was taken
// from, so that lines still reach the ingest in the order they arrived; the cap then
// drops the oldest beyond 20000.
void return_failed_syslog_batch(SyslogPendingQueue& pending, SyslogItems batch);

using SteadyTime = std::chrono::steady_clock::time_point;

struct SyslogForwarder {
  SyslogPendingQueue pending;
  SyslogItems buffer;
  std::chrono::seconds backoff = kInitialSyslogBackoff;
  SteadyTime next_attempt{};
  std::optional<std::filesystem::path> spool_path;
  // Whether the last spool write failed: one warning a streak of failures.
  bool spool_failing = false;
};

struct SyslogForwardingServices {
  // Posts one batch, within `limit` when one is given; an error text on failure
  // (never shown). The batch may be read until the post is over: callers keep it
  // alive and unchanged until then.
  std::function<boost::asio::awaitable<Result<void>>(const SyslogItems&, std::optional<std::chrono::milliseconds>)>
      post;
  // Posts the lane's batches one after another until one fails or nothing is queued
  // behind the last, settling each (see SyslogPostLane); when unset, the forwarding
  // loop posts them through `post`.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<SyslogPostLane>)> post_lane;
  // Mirrors the pending queue to the spool file; called only with a spool path.
  std::function<boost::asio::awaitable<Result<void>>(const std::filesystem::path&, const SyslogPendingQueue&)>
      write_spool;
  std::function<SteadyTime()> now;
};

enum class SyslogSendKind { regular, final_flush };

// Whether the forwarder waits out a back-off at this instant.
bool syslog_in_backoff(const SyslogForwarder& forwarder, SteadyTime now);

bool syslog_nothing_to_send(const SyslogForwarder& forwarder);

// The tick step's own checks: whether this tick starts a round of up to five sends.
bool syslog_tick_starts_round(const SyslogForwarder& forwarder, SteadyTime now);

// The first half of sending one batch: takes it (pending items first) and re-queues
// the buffer items that did not fit, which rewrites the spool file.
boost::asio::awaitable<SyslogItems> begin_syslog_send(SyslogForwarder& forwarder,
                                                      const SyslogForwardingServices& services);

// The second half, once the post has an outcome: success resets the back-off (but in
// the final flush) and mirrors the spool; failure puts the batch back at the front of
// the queue and lengthens the back-off (but in the final flush). Answers whether the
// batch was delivered.
boost::asio::awaitable<bool> end_syslog_send(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                             SyslogItems batch, const Result<void>& posted, SyslogSendKind kind);

// The received-item step once the buffer holds 200: during a back-off the buffer is
// parked in the pending queue and false is answered; otherwise true (send a batch).
boost::asio::awaitable<bool> syslog_full_buffer_may_send(SyslogForwarder& forwarder,
                                                         const SyslogForwardingServices& services);

// Re-queues items (cap, spool), as the orderly stop does with what it could not send.
boost::asio::awaitable<void> syslog_requeue(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                            SyslogItems items);

// One item from the line channel: buffered; a full buffer is sent, or parked in the
// pending queue during a back-off.
boost::asio::awaitable<void> syslog_received_item_step(SyslogForwarder& forwarder,
                                                       const SyslogForwardingServices& services,
                                                       SyslogBatchItem item);

// The periodic tick: outside a back-off, up to five batches until a failure or until
// nothing is left.
boost::asio::awaitable<void> syslog_tick_step(SyslogForwarder& forwarder,
                                              const SyslogForwardingServices& services);

// The orderly stop: batches regardless of the back-off until everything is posted, one
// post fails or the deadline passes (each post is given only the time left); what is
// left is then in the pending queue (and the spool file).
boost::asio::awaitable<void> syslog_final_flush(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                                std::optional<SteadyTime> deadline = std::nullopt);

}  // namespace tarvexo::collectors::syslog
