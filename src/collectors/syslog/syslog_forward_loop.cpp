#include "collectors/syslog/syslog_forward_loop.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;

namespace {

// The post lane that is out at the ingest; `done` is set on the loop's strand once its
// transfer is over.
struct LaneInFlight {
  std::shared_ptr<SyslogPostLane> lane;
  bool done = false;
  // Set while a batch waits for room in the lane: the loop is then woken when the
  // post takes one up, and only then.
  std::shared_ptr<std::atomic<bool>> wants_room = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> run_lane(std::shared_ptr<SyslogPostLane> lane, const SyslogForwardingServices* services) {
  if (services->post_lane) {
    co_await services->post_lane(std::move(lane));
    co_return;
  }
  for (const SyslogItems* batch = &lane->current(); batch != nullptr;) {
    batch = lane->settle(co_await services->post(*batch, std::nullopt));
  }
}

class ForwardingLoop {
 public:
  ForwardingLoop(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                 std::shared_ptr<SyslogLineChannel> channel, std::shared_ptr<SyslogStopRequest> stop,
                 SyslogLoopTiming timing)
      : forwarder_(forwarder),
        services_(services),
        channel_(std::move(channel)),
        stop_(std::move(stop)),
        timing_(timing) {}

  asio::awaitable<void> run() {
    next_tick_ = services_.now();  // the first tick fires at once
    while (!stop_->requested.load()) {
      co_await settle_post();
      count_due_ticks();
      if (!flight_) co_await start_next_send();
      take_waiting_lines(kSyslogBatchSize);
      park_full_buffers();
      co_await queue_behind_post();
      if (!flight_ && has_work_now()) continue;
      // Lines short of a whole batch wait for the tick either way: the loop wakes for
      // lines only once they fill the buffer.
      const std::size_t buffered = forwarder_.buffer.size();
      co_await channel_->wait(next_tick_, buffered < kSyslogBatchSize, kSyslogBatchSize - std::min(buffered, kSyslogBatchSize));
    }
    co_await stop_in_order();
  }

 private:
  // Moves waiting lines into the buffer while it holds fewer than `room_up_to`.
  void take_waiting_lines(std::size_t room_up_to) {
    if (forwarder_.buffer.size() < room_up_to) {
      channel_->take(forwarder_.buffer, room_up_to - forwarder_.buffer.size());
    }
  }

  // While a post is out, full buffers wait in the pending queue, behind everything
  // older, so that a slow answer does not leave the listeners' channel to fill up. Only
  // while the queue has room (parking never pushes the oldest lines out), and never
  // with a spool, which every re-queue would rewrite.
  void park_full_buffers() {
    while (flight_ && !forwarder_.spool_path && forwarder_.buffer.size() >= kSyslogBatchSize &&
           forwarder_.pending.size() + forwarder_.buffer.size() <= kMaxPendingSyslogItems) {
      append_capped_syslog_items(forwarder_.pending, std::exchange(forwarder_.buffer, {}));
      forwarder_.buffer.reserve(kSyslogBatchSize);
      ++parked_batches_;
      take_waiting_lines(kSyslogBatchSize);
    }
  }

  // While a post is out, the batches that would go next wait in its lane, where the
  // post takes them up without a round trip through this loop: a parked batch, or
  // a full buffer. Not with a spool, as parking is not.
  asio::awaitable<void> queue_behind_post() {
    // Set before the lane is asked for room, so that a batch it takes up meanwhile
    // wakes the loop; cleared when nothing is left waiting.
    if (flight_ && batch_waits_for_lane()) flight_->wants_room->store(true);
    co_await offer_to_lane();
    if (flight_ && !batch_waits_for_lane()) flight_->wants_room->store(false);
  }

  bool batch_waits_for_lane() const {
    return (parked_batches_ > 0 && !forwarder_.pending.empty()) || forwarder_.buffer.size() >= kSyslogBatchSize;
  }

  asio::awaitable<void> offer_to_lane() {
    while (flight_ && !flight_->done && !forwarder_.spool_path && flight_->lane->has_room() &&
           !syslog_in_backoff(forwarder_, services_.now())) {
      SyslogItems batch;
      if (parked_batches_ > 0 && !forwarder_.pending.empty()) {
        batch = co_await take_parked_batch();
        --parked_batches_;
      } else if (forwarder_.buffer.size() >= kSyslogBatchSize) {
        batch = co_await begin_syslog_send(forwarder_, services_);
      } else {
        co_return;
      }
      if (!flight_->lane->offer(batch)) {
        // The lane ended meanwhile: the batch goes first once the post is settled.
        return_failed_syslog_batch(forwarder_.pending, std::move(batch));
        ++parked_batches_;
        co_return;
      }
      take_waiting_lines(kSyslogBatchSize);
      park_full_buffers();
    }
  }

  // Ticks that fell due while the loop was busy are handled one after another.
  void count_due_ticks() {
    const auto now = services_.now();
    while (now >= next_tick_) {
      ++ticks_due_;
      next_tick_ += timing_.flush_period;
    }
  }

  bool has_work_now() const {
    return forwarder_.buffer.size() >= kSyslogBatchSize || ticks_due_ > 0 || parked_batches_ > 0 ||
           (round_left_ > 0 && !syslog_nothing_to_send(forwarder_));
  }

  // What the tick step and the received-item step would send next, if anything: a
  // tick starts a round of up to five batches; a full buffer sends (or is parked
  // during a back-off).
  asio::awaitable<void> start_next_send() {
    if (round_left_ > 0 && syslog_nothing_to_send(forwarder_)) round_left_ = 0;
    while (round_left_ == 0 && ticks_due_ > 0) {
      --ticks_due_;
      if (syslog_tick_starts_round(forwarder_, services_.now())) round_left_ = kMaxBatchesPerTick;
    }
    if (round_left_ > 0) {
      --round_left_;
      co_await launch_post();
      co_return;
    }
    if (parked_batches_ > 0) {
      // A parked batch goes as the full buffer would have; during a back-off it simply
      // stays in the pending queue, for the ticks. The buffer filling meanwhile is newer
      // than every parked line and stays out of this batch: were it re-queued behind
      // them, its lines would wait for the ticks, which drain only a few batches a
      // period, long after the load has passed.
      --parked_batches_;
      if (!syslog_in_backoff(forwarder_, services_.now()) && !forwarder_.pending.empty()) {
        co_await launch_post(co_await take_parked_batch());
      }
      co_return;
    }
    if (forwarder_.buffer.size() >= kSyslogBatchSize && co_await syslog_full_buffer_may_send(forwarder_, services_)) {
      co_await launch_post();
    }
  }

  // A parked batch is taken from the pending queue alone: the buffer filling meanwhile
  // stays where it is.
  asio::awaitable<SyslogItems> take_parked_batch() {
    SyslogItems filling = std::exchange(forwarder_.buffer, {});
    SyslogItems batch = co_await begin_syslog_send(forwarder_, services_);
    forwarder_.buffer = std::move(filling);
    co_return batch;
  }

  asio::awaitable<void> launch_post() { co_await launch_post(co_await begin_syslog_send(forwarder_, services_)); }

  asio::awaitable<void> launch_post(SyslogItems batch) {
    if (batch.empty()) {
      // Nothing was left to send: an empty batch succeeds without a request.
      (void)co_await end_syslog_send(forwarder_, services_, {}, Result<void>{}, SyslogSendKind::regular);
      co_return;
    }
    flight_ = std::make_shared<LaneInFlight>();
    auto on_taken = [channel = channel_, wants_room = flight_->wants_room] {
      if (wants_room->exchange(false)) channel->wake();
    };
    flight_->lane = std::make_shared<SyslogPostLane>(std::move(batch), std::move(on_taken));
    auto strand = co_await asio::this_coro::executor;
    auto done = [flight = flight_, channel = channel_](std::exception_ptr) {
      // A transfer that ended without settling its batch failed it.
      flight->lane->abandon("http error: the post ended abnormally");
      flight->done = true;
      channel->wake();
    };
    asio::co_spawn(strand, run_lane(flight_->lane, &services_), asio::bind_executor(strand, std::move(done)));
  }

  // Delivered batches reset the back-off once; a failed one goes back to the front of
  // the pending queue, ahead of those queued behind it, which go back too.
  asio::awaitable<void> settle_post() {
    if (!flight_ || !flight_->done) co_return;
    SyslogLaneOutcome outcome = std::exchange(flight_, nullptr)->lane->take_outcome();
    if (outcome.delivered > 0) {
      (void)co_await end_syslog_send(forwarder_, services_, {}, Result<void>{}, SyslogSendKind::regular);
    }
    if (outcome.delivered >= outcome.batches.size()) co_return;
    for (std::size_t i = outcome.batches.size(); i-- > outcome.delivered + 1;) {
      return_failed_syslog_batch(forwarder_.pending, std::move(outcome.batches[i]));
    }
    Result<void> failed = fail(outcome.failure.value_or("http error: the post ended abnormally"));
    (void)co_await end_syslog_send(forwarder_, services_, std::move(outcome.batches[outcome.delivered]), failed,
                                   SyslogSendKind::regular);
    round_left_ = 0;
    parked_batches_ = 0;  // they wait out the back-off in the pending queue
  }

  // Lines already waiting join the buffer; a post still out is settled; the final
  // flush posts while time is left; an unsettled batch (it may yet arrive: better
  // twice than never) and the buffer go back to the pending queue and the spool.
  asio::awaitable<void> stop_in_order() {
    const SteadyTime deadline = services_.now() + timing_.stop_deadline;
    take_waiting_lines(std::numeric_limits<std::size_t>::max());
    while (flight_ && !flight_->done && services_.now() < deadline) co_await channel_->wait(deadline, false);
    co_await settle_post();
    if (!flight_) co_await syslog_final_flush(forwarder_, services_, deadline);

    // A post still out may yet read its batches: the pending queue gets copies of
    // those not known to be delivered, and the lane ends, so the post takes up none.
    bool unsettled = flight_ != nullptr;
    if (unsettled) {
      std::deque<SyslogItems> copies = flight_->lane->copy_undelivered();
      for (auto batch = copies.rbegin(); batch != copies.rend(); ++batch) {
        return_failed_syslog_batch(forwarder_.pending, std::move(*batch));
      }
    }
    if (unsettled || !forwarder_.buffer.empty()) {
      SyslogItems rest = std::exchange(forwarder_.buffer, {});
      co_await syslog_requeue(forwarder_, services_, std::move(rest));
    }
  }

  SyslogForwarder& forwarder_;
  const SyslogForwardingServices& services_;
  std::shared_ptr<SyslogLineChannel> channel_;
  std::shared_ptr<SyslogStopRequest> stop_;
  SyslogLoopTiming timing_;
  std::shared_ptr<LaneInFlight> flight_;
  SteadyTime next_tick_{};
  std::uint64_t ticks_due_ = 0;
  int round_left_ = 0;
  std::uint64_t parked_batches_ = 0;
};

}  // namespace

asio::awaitable<void> run_syslog_forwarding(SyslogForwarder& forwarder, const SyslogForwardingServices& services,
                                            std::shared_ptr<SyslogLineChannel> channel,
                                            std::shared_ptr<SyslogStopRequest> stop, SyslogLoopTiming timing) {
  ForwardingLoop loop(forwarder, services, std::move(channel), std::move(stop), timing);
  co_await loop.run();
}

}  // namespace tarvexo::collectors::syslog
