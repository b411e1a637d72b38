#include "collectors/netflow/netflow_collector.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <exception>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collectors/address_text.hpp"
#include "collectors/bind_address.hpp"
#include "collectors/netflow/flow_decoder.hpp"
#include "collectors/netflow/flow_upload.hpp"
#include "collectors/source_allow_list.hpp"
#include "foundation/log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/result.hpp"
#include "foundation/runtime.hpp"
#include "foundation/unique_function.hpp"
#include "platform/datagram_drain.hpp"

namespace tarvexo::collectors::netflow {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

// A batch's list has room for a whole v5 datagram beyond the flows of a batch one
// short of full, so that the datagram that fills it is decoded without the list
// growing.
constexpr std::size_t kBatchListRoom = kMaxBatchFlows + kMaxNetflowV5Records - 1;

// A turn that reads this many full batches in a row found the collector behind.
constexpr std::size_t kBehindAfterFullBatches = 2;

constexpr platform::DatagramDrainPacing kDrainPacing{.batches_per_turn = kFlowBatchRoundsPerTurn,
                                                     .gather_pause = kFlowGatherPause};

// ---------------------------------------------------------------------------
// Start-up

// The host may be a name, whose lookup blocks: it runs on the blocking pool.
asio::awaitable<Result<udp::socket>> bind_udp(const std::string& bind_address) {
  auto executor = co_await asio::this_coro::executor;
  auto targets = co_await resolve_bind_address_off_loop(bind_address);
  if (!targets) co_return fail(targets.error());
  co_return bind_udp_socket(executor, *targets);
}

void log_allow_list_state(const std::vector<std::string>& allowed) {
  if (allowed.empty()) {
    log_warn(kNetflowLogTarget,
             "NetFlow collector tüm kaynak IP'lerden UDP kabul ediyor (--netflow-allowed-ips önerilir)");
    return;
  }
  log_info(kNetflowLogTarget, "NetFlow collector kaynak IP izin listesi etkin (" +
                                  std::to_string(allowed.size()) + " kural)");
}

// ---------------------------------------------------------------------------
// The loop's events. The receiving drain, the timer and the signal set each have at
// most one wait outstanding, as has each post in flight, and each completion becomes
// at most one event (the channel has room for all of them, so none is refused); the
// collector task takes them one at a time on its strand, where the drain hands it
// datagrams, so its state needs no lock.

// `received`: the drain has ended: paused, cancelled, or stopped by a receive error,
// which is ignored (receiving starts again).
enum class EventKind { received, tick, stop, posted };

constexpr std::string_view kPostFailed = "NetFlow batch gönderilemedi: ";

struct PostOutcome {
  // Logged when the collector takes the event.
  std::optional<std::string> failure{};
  // A body's room, emptied, for a later batch.
  std::string spare_body{};
};

struct CollectorEvent {
  EventKind kind = EventKind::tick;
  // Of a `posted` event: the posts of one posting lane that ended in one turn of its
  // strand.
  std::vector<PostOutcome> posted{};
};

using EventChannel = asio::experimental::channel<void(error_code, CollectorEvent)>;
constexpr std::size_t kOutstandingWaits = 3 + kMaxFlowBatchesOut;

// Shared with the completion handlers, so that it outlives any of them that finish
// after the task has returned.
struct Listener {
  Listener(const asio::any_io_executor& executor, udp::socket bound)
      : socket(std::move(bound)), timer(executor), events(executor, kOutstandingWaits) {}

  udp::socket socket;
  asio::steady_timer timer;
  EventChannel events;
  platform::DatagramBatch received{kFlowDatagramsPerBatch, kMaxDatagramBytes};
  asio::cancellation_signal stop_receiving;
  std::chrono::steady_clock::time_point next_tick;
};

void arm_timer(const std::shared_ptr<Listener>& listener, std::chrono::steady_clock::time_point at) {
  listener->timer.expires_at(at);
  listener->timer.async_wait([listener](error_code ec) {
    if (!ec) listener->events.try_send(error_code{}, CollectorEvent{EventKind::tick});
  });
}

void arm_stop(asio::signal_set& signals, const std::shared_ptr<Listener>& listener) {
  signals.async_wait([listener](error_code ec, int) {
    if (!ec) listener->events.try_send(error_code{}, CollectorEvent{EventKind::stop});
  });
}

void close_listener(Listener& listener) {
  error_code ignored;
  listener.socket.close(ignored);
  listener.timer.cancel();
  listener.events.close();
}

// Enlarges the kernel's queue of the socket: it holds what arrives while every post
// slot is taken. A smaller grant is logged.
void enlarge_receive_queue(udp::socket& socket) {
  auto granted = platform::enlarge_receive_buffer(socket.native_handle(), kFlowReceiveQueueBytes);
  if (granted && *granted >= kFlowReceiveQueueBytes) return;
  log_warn(kNetflowLogTarget, "NetFlow UDP receive queue: asked for " + std::to_string(kFlowReceiveQueueBytes) +
                                  " bytes, the system granted " +
                                  (granted ? std::to_string(*granted) : granted.error().message));
}

// ---------------------------------------------------------------------------
// Posting. At flow rates sending the bodies is most of the work, so it is spread
// over the runtime's workers: posting lanes, one per worker, each a strand with its
// own post loop, send them (the posts are driven by the reactor; no thread is
// handed a batch). The collector's strand writes each batch's body as the batch fills
// and puts the bodies of a round of datagrams on one queue shared by the lanes; a
// lane takes bodies from its front one at a time and starts each at once. So the
// batches are started in the order they were filled, whichever lane posts them.
//
// The first lane runs on the collector's worker, the second on the other. While the
// collector keeps up, it wakes the first lane alone, which posts between the
// collector's turns without waking the other worker (each such wake cost more than
// the posts it carried); the first lane wakes the second when it has no connection
// free for what waits on the queue. When datagrams wait beyond a couple of batches
// the collector is behind, and it wakes both lanes: the second then takes bodies
// while the collector's worker still reads, and the lanes send side by side.
//
// Each post's outcome, with an emptied body for a later batch, goes back to the
// collector's strand, together with those of the other posts that ended in the same
// turn of the lane's strand, as one `posted` event. The collector puts on the queue
// no more bodies than may be out.

// The bodies handed to the lanes and not yet taken, in the order they were filled.
struct SharedPostQueue {
  std::mutex mutex;
  std::deque<std::string> bodies;

  void push(std::deque<std::string>& more, std::size_t count) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i) {
      bodies.push_back(std::move(more.front()));
      more.pop_front();
    }
  }
  bool holds_bodies() {
    std::lock_guard lock(mutex);
    return !bodies.empty();
  }
  std::optional<std::string> pop() {
    std::lock_guard lock(mutex);
    if (bodies.empty()) return std::nullopt;
    std::string body = std::move(bodies.front());
    bodies.pop_front();
    return body;
  }
};

// Everything here runs on the lane's strand, but for `woken`.
struct FlowPoster : std::enable_shared_from_this<FlowPoster> {
  // Hands the outcomes to the collector.
  using Report = UniqueFunction<void(std::vector<PostOutcome>)>;

  FlowPoster(SharedHttpClient client, asio::any_io_executor strand, std::string url,
             std::shared_ptr<SharedPostQueue> queue, Report report)
      : strand(strand),
        url(std::move(url)),
        queue(std::move(queue)),
        report(std::move(report)),
        transfers(std::in_place, std::move(client), strand, kFlowAnswerPause) {}

  asio::any_io_executor strand;
  std::string url;
  std::shared_ptr<SharedPostQueue> queue;
  Report report;
  // The lane this one wakes when it cannot take all that waits; none for the last.
  std::shared_ptr<FlowPoster> next;
  // Ended when the collector stops.
  std::optional<HttpPostLoop> transfers;
  std::size_t posts_in_flight = 0;
  // A wake-up is on its way to the lane: the collector sends another only once the
  // lane has taken it, so that bodies put on the queue after the lane last looked are
  // always taken.
  std::atomic<bool> woken{false};
  // Outcomes not yet reported; a report is on its way while any wait.
  std::vector<PostOutcome> ended{};

  // Called by the collector after it put bodies on the queue, and by the lane before.
  void wake() {
    if (woken.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand, [self = shared_from_this()] { self->take_queued(); });
  }

  // Each body is posted as soon as it is taken; after the stop it is answered as
  // stopped. The answers already in are taken first, so that their connections serve
  // these bodies.
  void take_queued() {
    woken.store(false, std::memory_order_release);
    if (transfers && posts_in_flight > 0) transfers->take_answers();
    take_what_can_start();
  }

  // A lane takes a body only while it has a connection for it, and looks again each
  // time one of its posts ends: a body the lane cannot start at once stays on the
  // queue, and the next lane is woken for it. So no body waits while a lane has room:
  // the first lane looks at every hand-off, and each lane as it gets room.
  void take_what_can_start() {
    for (;;) {
      if (transfers && posts_in_flight >= kMaxPostLoopConnections) {
        if (next && queue->holds_bodies()) next->wake();
        return;
      }
      auto body = queue->pop();
      if (!body) return;
      if (transfers) {
        post(std::move(*body));
      } else {
        end_post({std::string(kHttpTransferLoopStopped), std::move(*body)});
      }
    }
  }

  // The first outcome sends a report behind the work the strand holds now; those that
  // end meanwhile go with it.
  void end_post(PostOutcome outcome) {
    ended.push_back(std::move(outcome));
    if (ended.size() > 1) return;
    asio::defer(strand, [self = shared_from_this()] { self->report(std::exchange(self->ended, {})); });
  }

  void post(std::string body) {
    ++posts_in_flight;
    post_flow_batch(*transfers, url, std::move(body), [self = shared_from_this()](std::optional<std::string> failure) {
      --self->posts_in_flight;
      // The loop keeps the room of the body it sent.
      std::string spare = self->transfers ? self->transfers->spare_body() : std::string();
      self->end_post({std::move(failure), std::move(spare)});
      self->take_what_can_start();
    });
  }

  // The collector has given up what it handed over and not heard back of: the
  // transfers end (their outcomes are no longer taken).
  void stop() { transfers.reset(); }
};

// ---------------------------------------------------------------------------
// Batching

struct CollectorLoop {
  const NetflowCollectorConfig& config;
  CollectorTiming timing;
  std::shared_ptr<Listener> listener;
  asio::any_io_executor strand;
  // One poster for each posting lane, and the queue they take the bodies from.
  std::vector<std::shared_ptr<FlowPoster>> posters;
  std::shared_ptr<SharedPostQueue> handed;
  IpfixTemplateCache cache{};
  // The pending batch: its exporter and its flows.
  FlowBatch batch{};
  // The bodies of full batches waiting to be handed to the lanes, which hold at most
  // kMaxFlowBatchesOut of them; while any wait, no datagram is read (they wait in the
  // kernel's queue).
  std::deque<std::string> ready{};
  // Emptied bodies, their room kept.
  std::vector<std::string> spare_bodies{};
  std::size_t batches_out = 0;
  // Datagram batches read full one after another: the kernel's queue held more each
  // time.
  std::size_t full_batches_in_row = 0;
  bool receiving = false;
  // The flows of a datagram from another exporter than the pending batch's, until
  // they are known to be any; its room serves every such datagram.
  std::vector<FlowRecord> decoded{};
  LastAddressText exporter_text{};

  // The drain runs on the strand until full batches wait to be handed over; its end
  // is the `received` event. It stops before the collector task returns.
  void start_receiving() {
    if (receiving || !ready.empty()) return;
    receiving = true;
    auto take = [this](const asio::ip::address& source, std::span<const std::uint8_t> bytes) {
      take_datagram(source, bytes);
    };
    auto after_batch = [this] {
      full_batches_in_row = listener->received.size() == listener->received.capacity() ? full_batches_in_row + 1 : 0;
      start_posts();
      return ready.empty() ? platform::DatagramDrainNext::read_on : platform::DatagramDrainNext::pause;
    };
    auto ended = [listener = listener](std::exception_ptr, error_code) {
      listener->events.try_send(error_code{}, CollectorEvent{EventKind::received});
    };
    asio::co_spawn(strand,
                   platform::run_datagram_drain(listener->socket, listener->received, kDrainPacing,
                                                std::move(take), std::move(after_batch)),
                   asio::bind_cancellation_slot(listener->stop_receiving.slot(),
                                                asio::bind_executor(strand, std::move(ended))));
  }

  // The bodies ready go on the lanes' queue in one hand-off: after a round of
  // datagrams, an event, or the final flush. The first lane is woken, and it wakes the
  // next for what it cannot take; when the collector is behind, every lane is. Each
  // batch handed over comes back in a `posted` event, also after the task has
  // returned (the channel is closed then and takes nothing).
  void start_posts() {
    if (batches_out >= kMaxFlowBatchesOut || ready.empty()) return;
    const std::size_t count = std::min(ready.size(), kMaxFlowBatchesOut - batches_out);
    batches_out += count;
    handed->push(ready, count);
    if (full_batches_in_row < kBehindAfterFullBatches) return posters.front()->wake();
    for (const auto& poster : posters) poster->wake();
  }

  // The body of the first `count` pending flows joins those ready.
  void send_flows(std::size_t count) {
    std::string body;
    if (!spare_bodies.empty()) {
      body = std::move(spare_bodies.back());
      spare_bodies.pop_back();
    }
    append_flow_batch_body(body, batch.exporter_ip, std::span<const FlowRecord>(batch.flows).first(count));
    ready.push_back(std::move(body));
  }

  // The pending batch goes (when it holds anything); the next starts empty.
  void send_batch() {
    if (batch.flows.empty()) return;
    send_flows(batch.flows.size());
    batch.flows.clear();
  }

  // A full batch goes at once, and the flows beyond it (the rest of the datagram that
  // filled it) start the next one.
  void send_full_batches() {
    while (batch.flows.size() >= kMaxBatchFlows) {
      send_flows(kMaxBatchFlows);
      batch.flows.erase(batch.flows.begin(), batch.flows.begin() + kMaxBatchFlows);
    }
  }

  // A batch carries one exporter label: the flows of the pending batch's exporter are
  // decoded straight into it. Flows of another exporter first send the pending batch
  // on its way (a datagram of that exporter that holds none leaves it pending).
  void take_datagram(const asio::ip::address& source, std::span<const std::uint8_t> bytes) {
    if (!is_source_allowed(source, config.allowed_sources)) return;
    const std::string& exporter = exporter_text.of(source);
    if (batch.flows.empty() && batch.exporter_ip != exporter) batch.exporter_ip = exporter;
    if (batch.exporter_ip == exporter) {
      decode_flow_datagram(bytes, exporter, cache, batch.flows);
    } else {
      decoded.clear();
      decode_flow_datagram(bytes, exporter, cache, decoded);
      if (decoded.empty()) return;
      send_batch();
      batch.exporter_ip = exporter;
      batch.flows.swap(decoded);
    }
    send_full_batches();
  }

  // The drain is cancelled and its end awaited, so that it hands over no datagram
  // after the final batch went out; what it took before the stop is in that batch.
  // Posts that end meanwhile are counted.
  asio::awaitable<void> finish_receiving() {
    if (!receiving) co_return;
    listener->stop_receiving.emit(asio::cancellation_type::terminal);
    for (;;) {
      auto [ec, event] = co_await listener->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (event.kind == EventKind::posted) on_posted(event);
      if (event.kind != EventKind::received) continue;
      receiving = false;
      co_return;
    }
  }

  void on_posted(CollectorEvent& event) {
    for (PostOutcome& outcome : event.posted) {
      if (outcome.failure) log_warn(kNetflowLogTarget, std::string(kPostFailed) + *outcome.failure);
      if (outcome.spare_body.capacity() > 0 && spare_bodies.size() < kMaxFlowBatchesOut) {
        outcome.spare_body.clear();
        spare_bodies.push_back(std::move(outcome.spare_body));
      }
      --batches_out;
    }
    start_posts();
  }

  // The batches still out when the stop's deadline passed, and those never handed
  // over, are given up: each is logged as a failed post. The poster then ends their
  // transfers.
  void give_up_posts() {
    const std::size_t abandoned = batches_out + ready.size();
    for (std::size_t i = 0; i < abandoned; ++i) {
      log_warn(kNetflowLogTarget, std::string(kPostFailed) + std::string(kHttpTransferLoopStopped));
    }
    batches_out = 0;
    ready.clear();
  }

  // The final flush: the pending flows join the queue of batches, and the posts run
  // until all have ended or the stop's deadline has passed.
  asio::awaitable<void> stop_in_order() {
    co_await finish_receiving();
    send_batch();
    start_posts();
    if (batches_out == 0) co_return;
    // The timer now measures the deadline; a tick that was already on its way is no
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + timing.stop_deadline;
    arm_timer(listener, deadline);
    while (batches_out > 0) {
      auto [ec, event] = co_await listener->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (event.kind == EventKind::tick && std::chrono::steady_clock::now() >= deadline) break;
      if (event.kind == EventKind::posted) on_posted(event);
    }
    give_up_posts();
  }

  asio::awaitable<void> run(asio::signal_set& signals) {
    batch.flows.reserve(kBatchListRoom);
    // A first tick at once would find the batch empty; it is left out, so that it
    // cannot split the first datagrams' flows by racing them.
    listener->next_tick = std::chrono::steady_clock::now() + timing.flush_interval;
    start_receiving();
    arm_timer(listener, listener->next_tick);
    arm_stop(signals, listener);
    for (;;) {
      auto [ec, event] = co_await listener->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      switch (event.kind) {
        case EventKind::received:
          receiving = false;
          break;
        case EventKind::posted:
          on_posted(event);
          break;
        case EventKind::tick:
          send_batch();
          start_posts();
          listener->next_tick += timing.flush_interval;
          arm_timer(listener, listener->next_tick);
          break;
        case EventKind::stop:
          co_await stop_in_order();
          co_return;
      }
      start_receiving();
    }
  }
};

// Runs on a strand, as do the completions it waits for; the posts run on another.
asio::awaitable<int> collect_on_strand(const NetflowCollectorConfig& config, CollectorTiming timing,
                                       std::vector<asio::any_io_executor> posting_strands) {
  auto strand = co_await asio::this_coro::executor;

  // Service managers stop with SIGTERM; it ends the collector the same orderly way as
  // SIGINT, so the pending flows are posted. The set exists before anything else so
  // that a stop asked for during start-up is not lost.
  asio::signal_set signals(strand, SIGINT, SIGTERM);

  auto url = normalize_portal_url(config.ingest_url);
  if (!url) {
    log_error(kNetflowLogTarget,
              "NetFlow ingest URL güvensiz veya geçersiz (HTTPS veya yerel loopback olmalıdır)");
    co_return 1;
  }
  auto socket = co_await bind_udp(config.bind_address);
  if (!socket) {
    log_error(kNetflowLogTarget, "NetFlow collector UDP bind başarısız: " + socket.error().message);
    co_return 1;
  }
  // Exporters send as soon as the port is bound: the queue is enlarged before the
  // client (and its trust store) is built, so what they send meanwhile is kept.
  enlarge_receive_queue(*socket);
  auto client = make_ingest_client();
  if (!client) co_return 1;
  log_allow_list_state(config.allowed_sources);
  log_info(kNetflowLogTarget, "Tarvexo NetFlow/IPFIX collector dinliyor: " + config.bind_address +
                                  " -> " + ingest_display_form(*url));

  auto listener = std::make_shared<Listener>(strand, std::move(*socket));
  std::vector<std::shared_ptr<FlowPoster>> posters;
  auto handed = std::make_shared<SharedPostQueue>();
  for (const auto& posting_strand : posting_strands) {
    auto report = [listener, strand](std::vector<PostOutcome> outcomes) {
      asio::defer(strand, [listener, outcomes = std::move(outcomes)]() mutable {
        listener->events.try_send(error_code{}, CollectorEvent{EventKind::posted, std::move(outcomes)});
      });
    };
    posters.push_back(std::make_shared<FlowPoster>(*client, posting_strand, *url, handed, std::move(report)));
  }
  for (std::size_t i = 0; i + 1 < posters.size(); ++i) posters[i]->next = posters[i + 1];
  CollectorLoop loop{config, timing, listener, strand, posters, handed};
  co_await loop.run(signals);
  // Closed before the posters' transfers end, so that the outcomes of those they end
  // are not taken: they were counted as given up.
  close_listener(*listener);
  for (const auto& poster : posters) {
    co_await asio::co_spawn(
        poster->strand, [poster]() -> asio::awaitable<void> {
          poster->stop();
          co_return;
        },
        asio::use_awaitable);
  }
  error_code ignored;
  signals.cancel(ignored);
  co_return 0;
}

}  // namespace

asio::awaitable<int> netflow_collector(NetflowCollectorConfig config, asio::any_io_executor second_worker,
                                       CollectorTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  std::vector<asio::any_io_executor> posting_strands{asio::make_strand(executor), asio::make_strand(second_worker)};
  auto task = collect_on_strand(config, timing, std::move(posting_strands));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

int run_netflow_collector(const NetflowCollectorConfig& config) {
  Runtime runtime(kMaxBlockingThreads, WorkerLayout::split);
  auto status = runtime.run_until_complete(netflow_collector(config, runtime.second_executor()));
  if (!status) {
    log_error(kNetflowLogTarget, status.error().message);
    return 1;
  }
  return *status;
}

}  // namespace tarvexo::collectors::netflow
