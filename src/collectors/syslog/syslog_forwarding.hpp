#pragma once
// The forwarding engine of the syslog collector: items gather in a batch buffer, go to
// the ingest in batches of at most 200, and wait in a pending queue of at most 20000
// (mirrored to the spool file) while the ingest cannot take them, with a doubling
// back-off between attempts.
//
// Everything here runs on the collector task, one step at a time. The steps reach
// the outside only through SyslogForwardingPorts, so they can be driven with a fake
// ingest and clock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_item.hpp"
#include "collectors/syslog/syslog_spool.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

inline constexpr std::size_t kSyslogBatchSize = 200;
inline constexpr std::size_t kMaxPendingSyslogItems = 20000;
inline constexpr std::chrono::seconds kInitialSyslogBackoff{2};
inline constexpr std::chrono::seconds kMaxSyslogBackoff{60};
inline constexpr int kMaxBatchesPerTick = 5;

using SyslogItems = std::vector<SyslogBatchItem>;

// The body posted to the ingest.
struct SyslogBatchBody {
  std::optional<std::string> device_id;
  SyslogItems entries;

  static constexpr auto json_fields() {
    return std::tuple{json::omit_absent("device_id", &SyslogBatchBody::device_id),
                      json::required("entries", &SyslogBatchBody::entries)};
  }
};

std::string syslog_batch_body(const SyslogItems& batch, const std::optional<std::string>& device_id);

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

// Appends with the cap, then rewrites the spool file when there is one.
void requeue_syslog_items(const std::optional<std::filesystem::path>& spool_path,
                          SyslogPendingQueue& pending, SyslogItems items);

using SteadyTime = std::chrono::steady_clock::time_point;

struct SyslogForwarder {
  SyslogPendingQueue pending;
  SyslogItems buffer;
  std::chrono::seconds backoff = kInitialSyslogBackoff;
  SteadyTime next_attempt{};
  std::optional<std::filesystem::path> spool_path;
};

struct SyslogForwardingPorts {
  // Posts one batch; an error text on failure (never shown).
  std::function<boost::asio::awaitable<Result<void>>(const SyslogItems&)> post;
  // Mirrors the pending queue to the spool file; called only with a spool path.
  std::function<boost::asio::awaitable<void>(const std::filesystem::path&, const SyslogPendingQueue&)>
      write_spool;
  std::function<SteadyTime()> now;
};

// Whether the forwarder waits out a back-off at this instant.
bool syslog_in_backoff(const SyslogForwarder& forwarder, SteadyTime now);

// One item from the line channel: buffered; a full buffer is sent, or parked in the
// pending queue during a back-off.
boost::asio::awaitable<void> syslog_received_item_step(SyslogForwarder& forwarder,
                                                       const SyslogForwardingPorts& ports,
                                                       SyslogBatchItem item);

// The periodic tick: outside a back-off, up to five batches until a failure or until
// nothing is left.
boost::asio::awaitable<void> syslog_tick_step(SyslogForwarder& forwarder,
                                              const SyslogForwardingPorts& ports);

// The orderly stop: batches regardless of the back-off until everything is posted or
// one post fails; what is left is then in the pending queue (and the spool file).
boost::asio::awaitable<void> syslog_final_flush(SyslogForwarder& forwarder,
                                                const SyslogForwardingPorts& ports);

}  // namespace tarvexo::collectors::syslog
