#include "collectors/syslog/syslog_forwarding.hpp"

#include <algorithm>
#include <iterator>

#include "foundation/bounded_queue.hpp"
#include "foundation/log.hpp"

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;

namespace {

void enforce_pending_cap(SyslogPendingQueue& pending) {
  if (pending.size() > kMaxPendingSyslogItems) {
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kMaxPendingSyslogItems));
  }
}

// Hands out what the buffer holds and leaves it empty with room for a whole batch.
SyslogItems take_buffer(SyslogItems& buffer) {
  SyslogItems taken = std::move(buffer);
  buffer = SyslogItems{};
  buffer.reserve(kSyslogBatchSize);
  return taken;
}

}  // namespace

std::string syslog_batch_body(const SyslogItems& batch, const std::optional<std::string>& device_id) {
  std::string body;
  append_syslog_batch_body(body, batch, device_id);
  return body;
}

void append_syslog_batch_body(std::string& out, const SyslogItems& batch,
                              const std::optional<std::string>& device_id) {
  // Room for the whole body at once: a batch is written some thousand times a second
  // at line rate.
  std::size_t size = out.size() + 32 + (device_id ? device_id->size() : 0);
  for (const auto& item : batch) size += item.line.size() + item.source_ip.size() + item.received_at.size() + 48;
  out.reserve(size);
  SyslogBatchBody body{device_id ? std::optional<std::string_view>(*device_id) : std::nullopt, batch};
  json::append_compact(out, body);
}

SyslogBatchSplit take_syslog_batch(SyslogItems& buffer, SyslogPendingQueue& pending) {
  SyslogItems taken = take_buffer(buffer);

  SyslogBatchSplit split;
  split.batch = take_front(pending, kSyslogBatchSize);
  split.batch.reserve(kSyslogBatchSize);

  std::size_t from_buffer = std::min(taken.size(), kSyslogBatchSize - split.batch.size());
  auto cut = taken.begin() + static_cast<std::ptrdiff_t>(from_buffer);
  std::move(taken.begin(), cut, std::back_inserter(split.batch));
  std::move(cut, taken.end(), std::back_inserter(split.rest));
  return split;
}

void append_capped_syslog_items(SyslogPendingQueue& pending, SyslogItems items) {
  std::move(items.begin(), items.end(), std::back_inserter(pending));
  enforce_pending_cap(pending);
}

void return_failed_syslog_batch(SyslogPendingQueue& pending, SyslogItems batch) {
  pending.insert(pending.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  enforce_pending_cap(pending);
}

bool syslog_in_backoff(const SyslogForwarder& forwarder, SteadyTime now) {
  return now < forwarder.next_attempt;
}

bool syslog_nothing_to_send(const SyslogForwarder& forwarder) {
  return forwarder.buffer.empty() && forwarder.pending.empty();
}

bool syslog_tick_starts_round(const SyslogForwarder& forwarder, SteadyTime now) {
  return !syslog_nothing_to_send(forwarder) && !syslog_in_backoff(forwarder, now);
}

namespace {

// The queue in memory stays authoritative whatever the disk does, but a spool that
// stopped following it must not go unnoticed: one warning when writes start failing,
// one line when they work again.
asio::awaitable<void> mirror_spool(SyslogForwarder& forwarder, const SyslogForwardingServices& services) {
  if (!forwarder.spool_path) co_return;
  Result<void> written = co_await services.write_spool(*forwarder.spool_path, forwarder.pending);
  const std::string pending = std::to_string(forwarder.pending.size());
  if (!written && !forwarder.spool_failing) {
    log_warn(kSyslogLogTarget, "syslog spool write to " + forwarder.spool_path->string() +
                                   " failed: " + written.error().message + " (" + pending + " lines pending)");
  } else if (written && forwarder.spool_failing) {
    log_info(kSyslogLogTarget, "syslog spool written again (" + pending + " lines pending)");
  }
  forwarder.spool_failing = !written;
}

}  // namespace

asio::awaitable<void> syslog_requeue(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                     SyslogItems items) {
  append_capped_syslog_items(forwarder.pending, std::move(items));
  co_await mirror_spool(forwarder, services);
}

asio::awaitable<SyslogItems> begin_syslog_send(SyslogForwarder& forwarder, const SyslogForwardingServices& services) {
  SyslogBatchSplit split = take_syslog_batch(forwarder.buffer, forwarder.pending);
  if (!split.rest.empty()) co_await syslog_requeue(forwarder, services, std::move(split.rest));
  co_return std::move(split.batch);
}

asio::awaitable<bool> end_syslog_send(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                      SyslogItems batch, const Result<void>& posted, SyslogSendKind kind) {
  if (posted) {
    if (kind == SyslogSendKind::regular) {
      forwarder.backoff = kInitialSyslogBackoff;
      forwarder.next_attempt = services.now();
    }
    co_await mirror_spool(forwarder, services);
    co_return true;
  }
  return_failed_syslog_batch(forwarder.pending, std::move(batch));
  co_await mirror_spool(forwarder, services);
  if (kind == SyslogSendKind::regular) {
    forwarder.next_attempt = services.now() + forwarder.backoff;
    forwarder.backoff = std::min(forwarder.backoff * 2, kMaxSyslogBackoff);
  }
  co_return false;
}

asio::awaitable<bool> syslog_full_buffer_may_send(SyslogForwarder& forwarder, const SyslogForwardingServices& services) {
  if (!syslog_in_backoff(forwarder, services.now())) co_return true;
  co_await syslog_requeue(forwarder, services, take_buffer(forwarder.buffer));
  co_return false;
}

namespace {

// Returns whether the post succeeded; an empty batch succeeds without a request.
asio::awaitable<bool> send_one_batch(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                     SyslogSendKind kind,
                                     std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  SyslogItems batch = co_await begin_syslog_send(forwarder, services);
  Result<void> posted{};
  if (!batch.empty()) posted = co_await services.post(batch, limit);
  co_return co_await end_syslog_send(forwarder, services, std::move(batch), posted, kind);
}

}  // namespace

asio::awaitable<void> syslog_received_item_step(SyslogForwarder& forwarder,
                                                const SyslogForwardingServices& services,
                                                SyslogBatchItem item) {
  forwarder.buffer.push_back(std::move(item));
  if (forwarder.buffer.size() < kSyslogBatchSize) co_return;
  if (co_await syslog_full_buffer_may_send(forwarder, services)) {
    co_await send_one_batch(forwarder, services, SyslogSendKind::regular);
  }
}

asio::awaitable<void> syslog_tick_step(SyslogForwarder& forwarder, const SyslogForwardingServices& services) {
  if (!syslog_tick_starts_round(forwarder, services.now())) co_return;
  bool sent = true;
  for (int round = 0; sent && round < kMaxBatchesPerTick && !syslog_nothing_to_send(forwarder); ++round) {
    sent = co_await send_one_batch(forwarder, services, SyslogSendKind::regular);
  }
}

asio::awaitable<void> syslog_final_flush(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                         std::optional<SteadyTime> deadline) {
  bool sent = true;
  while (sent && !syslog_nothing_to_send(forwarder)) {
    std::optional<std::chrono::milliseconds> limit;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - services.now());
      if (left.count() <= 0) break;
      limit = left;
    }
    sent = co_await send_one_batch(forwarder, services, SyslogSendKind::final_flush, limit);
  }
}

}  // namespace tarvexo::collectors::syslog
