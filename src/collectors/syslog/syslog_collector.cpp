#include "collectors/syslog/syslog_collector.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collectors/bind_address.hpp"
#include "collectors/syslog/syslog_forwarding.hpp"
#include "collectors/syslog/syslog_ingest.hpp"
#include "collectors/syslog/syslog_listeners.hpp"
#include "collectors/syslog/syslog_tls.hpp"
#include "foundation/machine_settings.hpp"
#include "foundation/runtime.hpp"
#include "foundation/tls_trust.hpp"

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void print_startup_failure(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// Service managers stop with SIGTERM, an operator with SIGINT: both stop in order.
// When the handler cannot be installed, the collector stops at once.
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

// Binds with `bind` to what the lookup gave; a failed lookup is the bind's failure.
template <class Bind>
auto bind_resolved(const asio::any_io_executor& executor, const Result<BindTargets>& targets, Bind bind)
    -> decltype(bind(executor, *targets)) {
  if (!targets) return fail(targets.error());
  return bind(executor, *targets);
}

// Steps 2 to 4 of start-up: the sockets and the TLS configuration; a failure is the
// message to print.
asio::awaitable<Result<Sockets>> open_sockets(const SyslogCollectorConfig& config) {
  auto executor = co_await asio::this_coro::executor;

  auto targets = co_await resolve_bind_address_off_loop(config.bind);
  auto udp = bind_resolved(executor, targets, bind_udp_socket);
  if (!udp) co_return fail("syslog udp bind " + config.bind + " failed: " + udp.error().message);
  auto tcp = bind_resolved(executor, targets, bind_tcp_listener);
  if (!tcp) co_return fail("syslog tcp bind " + config.bind + " failed: " + tcp.error().message);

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
                     const std::shared_ptr<SyslogLineChannel>& channel) {
  auto shared = std::make_shared<SyslogListenerShared>();
  shared->channel = channel;
  shared->allowed_ips = config.allowed_ips;
  auto limiter = std::make_shared<SyslogConnectionLimiter>(config.max_conns);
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

struct Collector {
  SyslogForwarder forwarder;
  SyslogForwardingPorts ports;
  std::shared_ptr<SyslogLineChannel> channel;
};

// The main loop: items, ticks and the stop signal, until the stop.
asio::awaitable<void> forward_until_stopped(Collector& collector, asio::signal_set& signals, bool stop_at_once,
                                            std::chrono::seconds period) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  asio::steady_timer flush_timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
  bool stop = stop_at_once;

  while (!stop) {
    // Checked before every wait, so neither a tick nor the stop waits behind a busy channel.
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += period;
      co_await syslog_tick_step(collector.forwarder, collector.ports);
      continue;
    }
    flush_timer.expires_at(next_tick);
    // Every completed operation is looked at, not only the first: an item received
    // while the others were being cancelled is still forwarded.
    auto [order, receive_error, item, timer_error, signal_error, signal_number] =
        co_await make_parallel_group(collector.channel->async_receive(asio::deferred),
                                     flush_timer.async_wait(asio::deferred), signals.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    (void)signal_number;
    if (!receive_error) co_await syslog_received_item_step(collector.forwarder, collector.ports, std::move(item));
    if (!signal_error) stop = true;
  }
}

// The orderly stop: what already waits in the channel joins the buffer, then the
// final flush.
asio::awaitable<void> stop_in_order(Collector& collector) {
  while (collector.channel->try_receive([&](error_code, SyslogBatchItem item) {
    collector.forwarder.buffer.push_back(std::move(item));
  })) {
  }
  co_await syslog_final_flush(collector.forwarder, collector.ports);
}

}  // namespace

asio::awaitable<int> run_syslog_collector(SyslogCollectorConfig config) {
  auto executor = co_await asio::this_coro::executor;

  auto ingest_url = normalize_portal_url(config.ingest_url);
  if (!ingest_url) {
    print_startup_failure("syslog ingest URL invalid or insecure (must be HTTPS or loopback HTTP)");
    co_return 1;
  }
  auto sockets = co_await open_sockets(config);
  if (!sockets) {
    print_startup_failure(sockets.error().message);
    co_return 1;
  }

  asio::signal_set signals(executor);
  bool stop_at_once = !watch_stop_signals(signals);

  Collector collector;
  collector.channel = std::make_shared<SyslogLineChannel>(executor, kSyslogChannelCapacity);
  start_listeners(*sockets, config, collector.channel);

  auto build_client = [] { return make_syslog_http_client(extra_ca_certificates(read_machine_setting)); };
  SharedHttpClient client = (co_await run_blocking(std::move(build_client))).value_or(nullptr);
  const std::string url = *ingest_url;
  collector.ports.post = [&client, &url, &config](const SyslogItems& batch) {
    return post_syslog_batch(client, url, batch, config.device_id);
  };
  collector.ports.write_spool = [](const std::filesystem::path& path,
                                   const SyslogPendingQueue& pending) -> asio::awaitable<void> {
    // The queue stays untouched while the collector task waits for the write.
    auto job = [&path, &pending] { return write_syslog_spool(path, pending); };
    (void)co_await run_blocking(std::move(job));
  };
  collector.ports.now = [] { return std::chrono::steady_clock::now(); };

  if (config.spool_path) {
    collector.forwarder.spool_path = std::filesystem::path(*config.spool_path);
    const std::filesystem::path path = *collector.forwarder.spool_path;
    auto job = [path] { return reload_syslog_spool(path); };
    auto reloaded = co_await run_blocking(std::move(job));
    if (reloaded) collector.forwarder.pending = std::move(*reloaded);
  }
  collector.forwarder.buffer.reserve(kSyslogBatchSize);
  collector.forwarder.next_attempt = collector.ports.now();

  auto period = std::chrono::seconds(std::max<std::uint64_t>(config.flush_interval_secs, 1));
  co_await forward_until_stopped(collector, signals, stop_at_once, period);
  co_await stop_in_order(collector);
  co_return 0;
}

}  // namespace tarvexo::collectors::syslog
