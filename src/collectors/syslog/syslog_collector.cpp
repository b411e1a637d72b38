#include "collectors/syslog/syslog_collector.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collectors/bind_address.hpp"
#include "collectors/syslog/syslog_forward_loop.hpp"
#include "collectors/syslog/syslog_forwarding.hpp"
#include "collectors/syslog/syslog_ingest.hpp"
#include "collectors/syslog/syslog_listeners.hpp"
#include "collectors/syslog/syslog_tls.hpp"
#include "foundation/log.hpp"
#include "host/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "host/tls_trust.hpp"
#include "platform/datagram_socket.hpp"

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void print_startup_failure(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

bool watch_stop_signals(asio::signal_set& signals) {
  error_code error;
  signals.add(SIGINT, error);
  if (error) return false;
  signals.add(SIGTERM, error);
  return !error;
}

struct Sockets {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
  std::optional<asio::ip::tcp::acceptor> tls_listener;
  std::shared_ptr<asio::ssl::context> tls;
};

// At line rate the kernel's queue holds what arrives while the listener is busy; a
// smaller one than asked for is worth knowing about.
void enlarge_udp_queue(asio::ip::udp::socket& socket) {
  auto granted = platform::enlarge_receive_buffer(socket.native_handle(), kSyslogUdpReceiveQueueBytes);
  if (granted && *granted >= kSyslogUdpReceiveQueueBytes) return;
  log_warn(kSyslogLogTarget, "syslog udp receive queue: asked for " + std::to_string(kSyslogUdpReceiveQueueBytes) +
                                 " bytes, the system granted " +
                                 (granted ? std::to_string(*granted) : granted.error().message));
}

// Binds with `bind` to what the lookup gave; a failed lookup is the bind's failure.
template <class Bind>
auto bind_resolved(const asio::any_io_executor& executor, const Result<BindTargets>& targets, Bind bind)
    -> decltype(bind(executor, *targets)) {
  if (!targets) return fail(targets.error());
  return bind(executor, *targets);
}

// The sockets and the TLS configuration of start-up; a failure is the message to
// print.
asio::awaitable<Result<Sockets>> open_sockets(const SyslogCollectorConfig& config,
                                              const asio::any_io_executor& executor) {
  auto targets = co_await resolve_bind_address_off_loop(config.bind);
  auto udp = bind_resolved(executor, targets, bind_udp_socket);
  if (!udp) co_return fail("syslog udp bind " + config.bind + " failed: " + udp.error().message);
  auto tcp = bind_resolved(executor, targets, bind_tcp_listener);
  if (!tcp) co_return fail("syslog tcp bind " + config.bind + " failed: " + tcp.error().message);

  enlarge_udp_queue(*udp);
  Sockets sockets{std::move(*udp), std::move(*tcp), std::nullopt, nullptr};
  if (!config.tls) co_return sockets;

  auto settings = *config.tls;
  auto build = [settings] { return build_syslog_tls_context(settings); };
  auto tls = co_await run_blocking(std::move(build));
  if (!tls) co_return fail("syslog tls setup failed: " + tls.error().message);
  sockets.tls = std::move(*tls);

  auto tls_targets = co_await resolve_bind_address_off_loop(settings.bind);
  auto tls_listener = bind_resolved(executor, tls_targets, bind_tcp_listener);
  if (!tls_listener) co_return fail("syslog tls bind " + settings.bind + " failed: " + tls_listener.error().message);
  sockets.tls_listener = std::move(*tls_listener);
  co_return sockets;
}

void start_listeners(Sockets& sockets, const SyslogCollectorConfig& config,
                     const std::shared_ptr<SyslogLineChannel>& channel,
                     const std::shared_ptr<SyslogItemRecycler>& recycler) {
  auto shared = std::make_shared<SyslogListenerShared>();
  shared->channel = channel;
  shared->recycler = recycler;
  shared->allowed_ips = config.allowed_ips;
  auto limiter = make_syslog_connection_limiter(config.max_conns);
  auto executor = sockets.udp.get_executor();

  asio::co_spawn(asio::make_strand(executor), run_syslog_udp_listener(std::move(sockets.udp), shared), asio::detached);
  asio::co_spawn(asio::make_strand(executor), run_syslog_tcp_accept_loop(std::move(sockets.tcp), shared, limiter),
                 asio::detached);
  if (sockets.tls_listener) {
    asio::co_spawn(asio::make_strand(executor),
                   run_syslog_tls_accept_loop(std::move(*sockets.tls_listener), sockets.tls, shared, limiter),
                   asio::detached);
  }
}

// Service managers stop with SIGTERM, an operator with SIGINT: both stop in order.
void request_stop_on_signal(asio::signal_set& signals, const std::shared_ptr<SyslogStopRequest>& stop,
                            const std::shared_ptr<SyslogLineChannel>& channel) {
  signals.async_wait([stop, channel](error_code error, int) {
    if (error == asio::error::operation_aborted) return;
    stop->requested.store(true);
    channel->wake();
  });
}

// The posts run on `loop` (null when no client could be built: every post then fails
// and the lines wait in the pending queue and the spool).
SyslogForwardingPorts collector_ports(HttpTransferLoop* loop, std::string url, std::optional<std::string> device_id,
                                      std::shared_ptr<SyslogItemRecycler> recycler) {
  SyslogForwardingPorts ports;
  ports.post = [loop, url, device_id](const SyslogItems& batch, std::optional<std::chrono::milliseconds> limit) {
    return post_syslog_batch(loop, url, batch, device_id, limit);
  };
  ports.post_lane = [loop, url = std::move(url), device_id = std::move(device_id),
                     recycler = std::move(recycler)](std::shared_ptr<SyslogPostLane> lane) {
    return post_syslog_lane(loop, url, std::move(lane), device_id, recycler);
  };
  ports.write_spool = [](const std::filesystem::path& path,
                         const SyslogPendingQueue& pending) -> asio::awaitable<Result<void>> {
    // The queue stays untouched while the collector task waits for the write.
    auto job = [&path, &pending] { return write_syslog_spool(path, pending); };
    co_return co_await run_blocking(std::move(job));
  };
  ports.now = [] { return std::chrono::steady_clock::now(); };
  return ports;
}

// A spool path gives the pending queue a restart begins with; temporary files that
// an earlier process left behind when it was killed mid-write are cleared first.
asio::awaitable<SyslogPendingQueue> reload_spool(const std::filesystem::path& path) {
  auto job = [path] {
    remove_stale_syslog_spool_temps(path);
    return reload_syslog_spool(path);
  };
  auto reloaded = co_await run_blocking(std::move(job));
  co_return reloaded ? std::move(*reloaded) : SyslogPendingQueue{};
}

// `io` is the runtime's executor, on which each listener gets a strand of its own.
asio::awaitable<int> collect_on_strand(SyslogCollectorConfig config, asio::any_io_executor io) {
  auto strand = co_await asio::this_coro::executor;

  // The stop signals are watched before anything listens, so a service manager that
  // stops the collector as soon as it answers is not lost.
  // The forwarding loop runs on this strand, on the runtime's workers: a wake-up the
  // listeners post is taken by whichever worker is free next. A thread of its own had
  // to be scheduled for every wake-up, and under load that took several milliseconds
  // at times, while the channel holds 8 ms of lines at 500,000 a second.
  auto channel = std::make_shared<SyslogLineChannel>(strand, kSyslogChannelCapacity);
  auto stop = std::make_shared<SyslogStopRequest>();
  asio::signal_set signals(strand);
  // When the handler cannot be installed, the collector stops at once.
  if (watch_stop_signals(signals)) {
    request_stop_on_signal(signals, stop, channel);
  } else {
    stop->requested.store(true);
  }

  auto ingest_url = normalize_portal_url(config.ingest_url);
  if (!ingest_url) {
    print_startup_failure("syslog ingest URL invalid or insecure (must be HTTPS or loopback HTTP)");
    co_return 1;
  }
  auto sockets = co_await open_sockets(config, io);
  if (!sockets) {
    print_startup_failure(sockets.error().message);
    co_return 1;
  }

  auto build_client = [] { return make_syslog_http_client(extra_ca_certificates(read_machine_setting)); };
  SharedHttpClient client = (co_await run_blocking(std::move(build_client))).value_or(nullptr);
  // The posts' transfers run on this strand, beside the loop that starts them; the
  // transfer loop ends here too, after the orderly stop, ending what is still out.
  std::optional<HttpTransferLoop> transfers;
  if (client) transfers.emplace(std::move(client), strand);
  auto recycler = std::make_shared<SyslogItemRecycler>();
  const SyslogForwardingPorts ports =
      collector_ports(transfers ? &*transfers : nullptr, *ingest_url, config.device_id, recycler);

  SyslogForwarder forwarder;
  if (config.spool_path) {
    forwarder.spool_path = std::filesystem::path(*config.spool_path);
    forwarder.pending = co_await reload_spool(*forwarder.spool_path);
  }
  forwarder.buffer.reserve(kSyslogBatchSize);
  forwarder.next_attempt = ports.now();

  // The sockets are bound, so senders are already queued by the kernel (datagrams) or
  // in the accept backlog; reading starts only once the forwarder is ready, as a
  // trust store or a large spool takes a while to load and a sender at full rate
  // would fill the line channel meanwhile.
  start_listeners(*sockets, config, channel, recycler);

  SyslogLoopTiming timing;
  timing.flush_period = std::chrono::seconds(std::max<std::uint64_t>(config.flush_interval_secs, 1));
  auto loop = run_syslog_forwarding(forwarder, ports, channel, stop, timing);
  co_await std::move(loop);
  error_code ignored;
  signals.cancel(ignored);
  co_return 0;
}

}  // namespace

// The collector's state lives on one strand: its timer and wake-ups are delivered
// there, and the runtime has two workers.
asio::awaitable<int> run_syslog_collector(SyslogCollectorConfig config) {
  auto io = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(io);
  auto task = collect_on_strand(std::move(config), io);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace tarvexo::collectors::syslog
