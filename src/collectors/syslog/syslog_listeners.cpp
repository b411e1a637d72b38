#include "collectors/syslog/syslog_listeners.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collectors/address_text.hpp"
#include "collectors/source_allow_list.hpp"
#include "collectors/syslog/syslog_line.hpp"
#include "collectors/syslog/syslog_read.hpp"
#include "platform/datagram_drain.hpp"

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<SyslogConnectionLimiter> make_syslog_connection_limiter(std::uint64_t max_conns) {
  return SyslogConnectionLimiter::create(std::max<std::uint64_t>(max_conns, 1));
}

namespace {

// A stream's sender can be slowed, so what does not fit is not dropped: the
// connection waits for room and reads nothing meanwhile, and TCP's flow control holds
// the sender back.
asio::awaitable<void> forward_items(const SyslogListenerShared& shared, std::vector<SyslogBatchItem>& items) {
  while (shared.channel->try_send_front(items), !items.empty()) co_await shared.channel->wait_for_room();
}

// The lines of one read reach the channel together, stamped at once.
asio::awaitable<void> forward_messages(const SyslogListenerShared& shared, std::vector<std::string>& messages,
                                       const std::string& source, std::vector<SyslogBatchItem>& items) {
  if (messages.empty()) co_return;
  const std::string stamp = syslog_arrival_stamp(std::chrono::system_clock::now());
  for (auto& message : messages) {
    if (auto line = clean_syslog_bytes(message)) items.push_back({std::move(*line), source, stamp});
  }
  messages.clear();
  co_await forward_items(shared, items);
}

asio::awaitable<void> forward_last(const SyslogListenerShared& shared, std::optional<std::string> last,
                                   const std::string& source, std::vector<SyslogBatchItem>& items) {
  if (!last) co_return;
  std::vector<std::string> messages;
  messages.push_back(std::move(*last));
  co_await forward_messages(shared, messages, source, items);
}

// A connection is served only when its peer's address can be read and the allow
// list admits it; a refused one is closed before it takes a permit.
bool peer_is_admitted(const tcp::socket& socket, const SyslogListenerShared& shared) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  return !error && is_source_allowed(peer.address(), shared.allowed_ips);
}

// A connection whose peer left before it could be served: dropping it closes it.
asio::awaitable<void> close_at_once(tcp::socket) { co_return; }

// The connection task, over TLS when the listener has a context.
asio::awaitable<void> serve_connection(tcp::socket socket, SyslogConnectionPermit permit,
                                       const std::shared_ptr<ssl::context>& tls,
                                       const std::shared_ptr<const SyslogListenerShared>& shared) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return close_at_once(std::move(socket));
  std::string source = source_address_text(peer.address());
  if (tls) return handle_syslog_tls_connection(std::move(socket), std::move(source), tls, shared, std::move(permit));
  return handle_syslog_tcp_connection(std::move(socket), std::move(source), shared, std::move(permit));
}

// One failed connection, or a passing shortage of descriptors, must not end reception
// for good: the loop retries transient accept errors and ends on any other.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
                                  std::shared_ptr<const SyslogListenerShared> shared,
                                  std::shared_ptr<SyslogConnectionLimiter> limiter) {
  auto serve = [tls, shared](tcp::socket socket, SyslogConnectionPermit permit) {
    return serve_connection(std::move(socket), std::move(permit), tls, shared);
  };
  auto admit = [shared](const tcp::socket& socket) { return peer_is_admitted(socket, *shared); };
  (void)co_await run_accept_loop(acceptor, std::move(limiter), AcceptErrorRule::retry_transient, std::move(serve),
                                 std::move(admit));
}


// The UDP listener's view of what it takes: the items of the batch being read, their
// stamp, and the text of the last sender.
struct DatagramIntake {
  std::vector<SyslogBatchItem> items;
  SyslogItems spare;
  std::string stamp;
  LastAddressText source;
};

// One datagram: its lines, when the sender is allowed, join the items to send.
void take_datagram(const SyslogListenerShared& shared, const asio::ip::address& sender, std::string_view bytes,
                   DatagramIntake& intake) {
  if (!is_source_allowed(sender, shared.allowed_ips)) return;
  const std::string& source = intake.source.of(sender);
  for_each_syslog_datagram_line(bytes, [&](std::string_view line) {
    append_syslog_item(intake.items, intake.spare, shared.recycler.get(), line, source, intake.stamp);
  });
}

}  // namespace

// Each batch's lines reach the channel together, stamped at once. While the channel
// is full the drain pauses: the lines taken wait for room, and what arrives meanwhile
// waits in the kernel's queue, which holds far more than the channel. A receive error
// ends the listener, and its socket with it.
asio::awaitable<void> run_syslog_udp_listener(udp::socket socket, std::shared_ptr<const SyslogListenerShared> shared) {
  platform::DatagramBatch batch(kUdpDatagramsPerBatch, kUdpReceiveBufferBytes);
  DatagramIntake intake;
  intake.items.reserve(kUdpDatagramsPerBatch);
  auto take = [&](const asio::ip::address& sender, std::span<const std::uint8_t> bytes) {
    if (intake.stamp.empty()) intake.stamp = syslog_arrival_stamp(std::chrono::system_clock::now());
    take_datagram(*shared, sender, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  intake);
  };
  auto hand_over = [&] {
    shared->channel->try_send_front(intake.items);
    intake.stamp.clear();
    return intake.items.empty() ? platform::DatagramDrainNext::read_on : platform::DatagramDrainNext::pause;
  };
  const platform::DatagramDrainPacing pacing{.batches_per_turn = kUdpBatchesPerTurn, .gather_pause = kUdpGatherPause};
  while (true) {
    if (co_await platform::run_datagram_drain(socket, batch, pacing, take, hand_over)) co_return;
    co_await forward_items(*shared, intake.items);
  }
}

asio::awaitable<void> run_syslog_tcp_accept_loop(tcp::acceptor acceptor, std::shared_ptr<const SyslogListenerShared> shared,
                                                 std::shared_ptr<SyslogConnectionLimiter> limiter) {
  return accept_loop(std::move(acceptor), nullptr, std::move(shared), std::move(limiter));
}

asio::awaitable<void> run_syslog_tls_accept_loop(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
                                                 std::shared_ptr<const SyslogListenerShared> shared,
                                                 std::shared_ptr<SyslogConnectionLimiter> limiter) {
  return accept_loop(std::move(acceptor), std::move(tls), std::move(shared), std::move(limiter));
}

asio::awaitable<void> handle_syslog_tcp_connection(tcp::socket socket, std::string source,
                                                   std::shared_ptr<const SyslogListenerShared> shared,
                                                   SyslogConnectionPermit permit) {
  (void)permit;  // held until the connection ends
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<char, kTcpReadBufferBytes> buffer;
  TcpLineFramer framer;
  std::vector<SyslogBatchItem> items;
  SyslogItems spare;
  std::string stamp;
  std::string decoded;
  // Each line is cleaned straight out of the read buffer into its item.
  auto take_line = [&](std::string_view raw) {
    std::string_view line = cleaned_syslog_view(syslog_text_of(raw, decoded));
    if (!line.empty()) append_syslog_item(items, spare, shared->recycler.get(), line, source, stamp);
  };
  error_code ignored;
  socket.non_blocking(true, ignored);  // for the reads that must not wait, below
  ReadEnd end = ReadEnd::data;
  while (end == ReadEnd::data) {
    ReadOutcome read = co_await read_some_within(socket, timer, asio::buffer(buffer), shared->limits.data_wait);
    end = read.end;
    if (end != ReadEnd::data) break;
    // The lines of one wake reach the channel together, stamped at once.
    stamp = syslog_arrival_stamp(std::chrono::system_clock::now());
    frame_tcp_bytes(framer, std::string_view(buffer.data(), read.bytes), take_line);
    // What the kernel already holds is read now through the same buffer: a sender at
    // full rate then costs one wake, one timer and one hand-over to the channel for
    // several reads instead of each. Only while the channel has room for what was read:
    // past that the lines would only wait for room here.
    for (std::size_t more = 1; more < kTcpReadsPerWake && end == ReadEnd::data &&
                               items.size() < shared->channel->room();
         ++more) {
      error_code error;
      std::size_t bytes = socket.read_some(asio::buffer(buffer), error);
      if (error == asio::error::would_block || error == asio::error::try_again) break;
      if (error == asio::error::eof) end = ReadEnd::ended;
      else if (error) end = ReadEnd::failed;
      else frame_tcp_bytes(framer, std::string_view(buffer.data(), bytes), take_line);
    }
    co_await forward_items(*shared, items);
  }
  if (end == ReadEnd::ended) co_await forward_last(*shared, finish_tcp_stream(framer), source, items);
  // otherwise an unfinished line is dropped
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> handle_syslog_tls_connection(tcp::socket socket, std::string source,
                                                   std::shared_ptr<ssl::context> tls,
                                                   std::shared_ptr<const SyslogListenerShared> shared,
                                                   SyslogConnectionPermit permit) {
  (void)permit;  // held until the connection ends
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ssl::stream<tcp::socket> stream(std::move(socket), *tls);

  timer.expires_after(shared->limits.handshake_wait);
  auto handshake = co_await (stream.async_handshake(ssl::stream_base::server, kNoThrow) || timer.async_wait(kNoThrow));
  bool shook = handshake.index() == 0 && !std::get<0>(std::get<0>(handshake));

  if (shook) {
    std::array<char, kTcpReadBufferBytes> buffer;
    TlsMessageFramer framer;
    std::vector<std::string> messages;
    std::vector<SyslogBatchItem> items;
    while (true) {
      auto limit = tls_read_wait(framer) == TlsReadWait::octet_count ? shared->limits.octet_count_wait
                                                                      : shared->limits.data_wait;
      ReadOutcome read = co_await read_some_within(stream, timer, asio::buffer(buffer), limit);
      if (read.end == ReadEnd::timed_out) {
        if (tls_read_timed_out(framer)) continue;
        break;
      }
      if (read.end == ReadEnd::ended) {
        co_await forward_last(*shared, finish_tls_stream(framer), source, items);
        break;
      }
      if (read.end == ReadEnd::failed) break;
      feed_tls_bytes(framer, std::string_view(buffer.data(), read.bytes), messages);
      co_await forward_messages(*shared, messages, source, items);
    }
  }
  error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

}  // namespace tarvexo::collectors::syslog
