#include "collectors/netflow/netflow_collector.hpp"

#include <array>
#include <deque>
#include <csignal>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collectors/bind_address.hpp"
#include "collectors/netflow/flow_decoder.hpp"
#include "collectors/netflow/flow_upload.hpp"
#include "collectors/source_allow_list.hpp"
#include "foundation/log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/result.hpp"
#include "foundation/runtime.hpp"
#include "platform/datagram_socket.hpp"

namespace tarvexo::collectors::netflow {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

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
// The loop's events. The socket, the timer and the signal set each have at most one
// wait outstanding, as has each post in flight, and each completion becomes one event
// (the channel has room for all of them, so none is refused); the collector task takes
// them one at a time on its strand, so its state needs no lock.

enum class EventKind { datagram, tick, stop, posted };

struct CollectorEvent {
  EventKind kind = EventKind::tick;
  error_code error;
  std::size_t size = 0;
};

using EventChannel = asio::experimental::channel<void(error_code, CollectorEvent)>;
constexpr std::size_t kOutstandingWaits = 3 + kMaxFlowPostsInFlight;

// Shared with the completion handlers, so that it outlives any of them that finish
// after the task has returned.
struct Listener {
  Listener(const asio::any_io_executor& executor, udp::socket bound)
      : socket(std::move(bound)), timer(executor), events(executor, kOutstandingWaits) {}

  udp::socket socket;
  asio::steady_timer timer;
  EventChannel events;
  std::array<std::uint8_t, kMaxDatagramBytes> buffer{};
  udp::endpoint sender;
  platform::DatagramBatch queued{kFlowDatagramsPerBatch, kMaxDatagramBytes};
  std::chrono::steady_clock::time_point next_tick;
};

void arm_receive(const std::shared_ptr<Listener>& listener) {
  listener->socket.async_receive_from(
      asio::buffer(listener->buffer), listener->sender,
      [listener](error_code ec, std::size_t size) {
        listener->events.try_send(error_code{}, CollectorEvent{EventKind::datagram, ec, size});
      });
}

void arm_timer(const std::shared_ptr<Listener>& listener, std::chrono::steady_clock::time_point at) {
  listener->timer.expires_at(at);
  listener->timer.async_wait([listener](error_code ec) {
    if (!ec) listener->events.try_send(error_code{}, CollectorEvent{EventKind::tick, ec, 0});
  });
}

void arm_stop(asio::signal_set& signals, const std::shared_ptr<Listener>& listener) {
  signals.async_wait([listener](error_code ec, int) {
    if (!ec) listener->events.try_send(error_code{}, CollectorEvent{EventKind::stop, ec, 0});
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
// Batching

// Emptied lists of flows kept for the next batches; one is taken for each batch sent.
constexpr std::size_t kSpareFlowLists = 2;

struct CollectorLoop {
  const NetflowCollectorConfig& config;
  CollectorTiming timing;
  // The posts' transfers, driven on the collector's strand.
  HttpTransferLoop& transfers;
  std::string url;
  std::shared_ptr<Listener> listener;
  IpfixTemplateCache cache{};
  FlowBatch batch{};
  // Full batches waiting for a post slot; while any wait, no datagram is read (they
  // wait in the kernel's queue).
  std::deque<FlowBatch> ready{};
  std::size_t posts_in_flight = 0;
  bool receiving = false;
  // Lists of batches already posted, emptied, whose room the next batches take.
  std::vector<std::vector<FlowRecord>> spare_flows{};

  void start_receiving() {
    if (receiving || !ready.empty()) return;
    receiving = true;
    arm_receive(listener);
  }

  void start_posts() {
    while (posts_in_flight < kMaxFlowPostsInFlight && !ready.empty()) {
      FlowBatch next = std::move(ready.front());
      ready.pop_front();
      auto posted = [listener = listener] {
        listener->events.try_send(error_code{}, CollectorEvent{EventKind::posted, error_code{}, 0});
      };
      if (post_flow_batch(transfers, url, next, std::move(posted))) ++posts_in_flight;
      // The body is written: the list serves again.
      if (spare_flows.size() < kSpareFlowLists) {
        next.flows.clear();
        spare_flows.push_back(std::move(next.flows));
      }
    }
  }

  std::vector<FlowRecord> empty_flow_list() {
    std::vector<FlowRecord> flows;
    if (!spare_flows.empty()) {
      flows = std::move(spare_flows.back());
      spare_flows.pop_back();
    }
    flows.reserve(kMaxBatchFlows);
    return flows;
  }

  // The batch goes out as it is (when it holds anything); the next starts empty.
  void send_batch() {
    if (batch.flows.empty()) return;
    FlowBatch next;
    next.flows = empty_flow_list();
    next.exporter_ip = batch.exporter_ip;
    ready.push_back(std::exchange(batch, std::move(next)));
    start_posts();
  }

  // A batch carries one exporter label, so flows of another exporter first send the
  // pending batch on its way; a full batch goes at once and the rest of the
  // datagram's flows start the next one.
  void add_flows(const std::string& exporter, std::vector<FlowRecord>& flows) {
    std::span<FlowRecord> rest(flows);
    while (!rest.empty()) {
      if (!batch.flows.empty() && batch.exporter_ip != exporter) send_batch();
      batch.exporter_ip = exporter;
      std::size_t taken = std::min(kMaxBatchFlows - batch.flows.size(), rest.size());
      for (auto& flow : rest.first(taken)) batch.flows.push_back(std::move(flow));
      rest = rest.subspan(taken);
      if (batch.flows.size() >= kMaxBatchFlows) send_batch();
    }
  }

  void take_datagram(const asio::ip::address& source, std::span<const std::uint8_t> bytes) {
    if (!is_source_allowed(source, config.allowed_sources)) return;
    std::string exporter = address_text(source);
    auto flows = decode_flow_datagram(bytes, exporter, cache);
    if (!flows.empty()) add_flows(exporter, flows);
  }

  // The datagrams queued behind the first are taken in batches, without waiting, until
  // none are left, full batches wait for a post slot, or enough were taken for the
  // loop to look at its other events.
  void take_queued_datagrams() {
    for (std::size_t round = 0; round < kFlowBatchRoundsPerWake && ready.empty(); ++round) {
      auto& queued = listener->queued;
      if (!platform::receive_datagram_batch(listener->socket.native_handle(), queued)) return;
      for (std::size_t i = 0; i < queued.size(); ++i) {
        if (auto source = address_of(queued.sender(i), queued.sender_length(i))) take_datagram(*source, queued.bytes(i));
      }
      if (queued.size() < queued.capacity()) return;
    }
  }

  void on_datagram(const CollectorEvent& event) {
    receiving = false;
    if (event.error) return;
    take_datagram(listener->sender.address(), std::span(listener->buffer).first(event.size));
    take_queued_datagrams();
  }

  // The socket may already have handed a datagram over whose event is still on its
  // way when the stop arrives (the two completions can race on the two workers): the
  // pending receive is cancelled and its event awaited, so a datagram read before the
  // stop still reaches the final batch. Posts that end meanwhile are counted.
  asio::awaitable<void> finish_receiving() {
    if (!receiving) co_return;
    error_code ignored;
    listener->socket.cancel(ignored);
    for (;;) {
      auto [ec, event] = co_await listener->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (event.kind == EventKind::posted) on_posted();
      if (event.kind != EventKind::datagram) continue;
      receiving = false;
      if (!event.error) take_datagram(listener->sender.address(), std::span(listener->buffer).first(event.size));
      co_return;
    }
  }

  void on_posted() {
    --posts_in_flight;
    start_posts();
  }

  // The final flush: the pending flows join the queue of batches, and the posts run
  // until all have ended or the stop's deadline has passed.
  asio::awaitable<void> stop_in_order() {
    co_await finish_receiving();
    send_batch();
    if (posts_in_flight == 0) co_return;
    // The timer now measures the deadline; a tick that was already on its way is no
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + timing.stop_deadline;
    arm_timer(listener, deadline);
    while (posts_in_flight > 0) {
      auto [ec, event] = co_await listener->events.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (event.kind == EventKind::tick && std::chrono::steady_clock::now() >= deadline) co_return;
      if (event.kind == EventKind::posted) on_posted();
    }
  }

  asio::awaitable<void> run(asio::signal_set& signals) {
    batch.flows.reserve(kMaxBatchFlows);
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
        case EventKind::datagram:
          on_datagram(event);
          break;
        case EventKind::posted:
          on_posted();
          break;
        case EventKind::tick:
          send_batch();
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

// Runs on a strand, as do the completions it waits for: the runtime has two workers.
asio::awaitable<int> collect_on_strand(const NetflowCollectorConfig& config, CollectorTiming timing) {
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

  // The transfer loop ends with this task, on this strand, after the orderly stop:
  // posts still out then end as failed.
  HttpTransferLoop transfers(std::move(*client), strand);
  auto listener = std::make_shared<Listener>(strand, std::move(*socket));
  CollectorLoop loop{config, timing, transfers, *url, listener};
  co_await loop.run(signals);
  close_listener(*listener);
  error_code ignored;
  signals.cancel(ignored);
  co_return 0;
}

}  // namespace

asio::awaitable<int> netflow_collector(NetflowCollectorConfig config, CollectorTiming timing) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = collect_on_strand(config, timing);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

int run_netflow_collector(const NetflowCollectorConfig& config) {
  Runtime runtime;
  auto status = runtime.run_until_complete(netflow_collector(config));
  if (!status) {
    log_error(kNetflowLogTarget, status.error().message);
    return 1;
  }
  return *status;
}

}  // namespace tarvexo::collectors::netflow
