#include "remote/pty_relay.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
// Beast 1.81 builds its buffer variants on std::aligned_storage, which libc++ marks
// deprecated from C++23 on; the warning points into Beast, whose code it is.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma clang diagnostic pop

#include "host/machine_settings.hpp"
#include "host/url.hpp"
#include "foundation/text.hpp"
#include "remote/control_frame.hpp"
#include "remote/pty_session.hpp"

namespace tarvexo::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;
using TimePoint = Clock::time_point;

namespace {

constexpr auto kRelayAsTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// The relay's address

struct RelayAddress {
  bool tls = false;
  // As written in the URL, an IPv6 address in brackets; `connect_host` without them.
  std::string host;
  std::string connect_host;
  std::string port;
  // The Host header: the host, with the port when the URL names one.
  std::string host_header;
  std::string target;
};

constexpr std::array<std::string_view, 3> kPlainRelayHosts{"127.0.0.1", "localhost", "[::1]"};

constexpr std::array<UrlScheme, 2> kRelaySchemes{{{"wss", 443}, {"ws", 80}}};
constexpr UrlRules kRelayUrlRules{.schemes = kRelaySchemes, .other_schemes = false, .scheme_when_missing = {}};

// Only wss://, and ws:// to this machine: a terminal in the clear goes nowhere else.
Result<RelayAddress> parse_relay_address(std::string_view url_text) {
  const bool tls = url_text.starts_with("wss://");
  if (!tls && !url_text.starts_with("ws://")) return fail(std::string(kPtyInvalidUrl));
  auto url = read_url(url_text, kRelayUrlRules);
  if (!url) return fail(std::string(kPtyInvalidUrl));
  RelayAddress address;
  address.tls = tls;
  address.host = ascii_lowercase(url->host);
  if (!tls && std::ranges::find(kPlainRelayHosts, address.host) == kPlainRelayHosts.end()) {
    return fail(std::string(kPtyInvalidUrl));
  }
  address.connect_host = std::string(bare_host(address.host));
  address.port = std::to_string(*url->port);
  address.host_header = url->port_written ? address.host + ":" + address.port : address.host;
  address.target = std::move(url->path);
  if (url->query) address.target += "?" + *url->query;
  return address;
}

// ---------------------------------------------------------------------------
// Cutting a pending operation at a deadline: the socket is closed under it, which
// ends every operation on the connection.

class Cutter {
 public:
  Cutter(const asio::any_io_executor& strand, std::function<void()> cut)
      : state_(std::make_shared<State>(strand, std::move(cut))) {}
  ~Cutter() { disarm(); }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;

  void arm(TimePoint deadline) {
    const std::uint64_t generation = ++state_->generation;
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([state = state_, generation](const error_code& ec) {
      // A firing that raced with the operation's own end must not cut the next one.
      if (!ec && generation == state->generation) state->cut();
    });
  }
  void disarm() {
    ++state_->generation;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& strand, std::function<void()> action)
        : timer(strand), cut(std::move(action)) {}
    asio::steady_timer timer;
    std::function<void()> cut;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// What the session waits for. Each source puts at most one event on the board and
// waits until the loop has taken it, so nothing is read ahead of the loop.

enum class RelayEventKind { text, binary, closed, ended, failed };

struct RelayEvent {
  RelayEventKind kind = RelayEventKind::failed;
  std::string data;  // the frame, or the error text
};

// A chunk of terminal output; none once the output has ended.
using OutputEvent = std::optional<PtyChunk>;

struct Board {
  explicit Board(const asio::any_io_executor& strand) : wake(strand), output_taken(strand), relay_taken(strand) {}
  std::optional<OutputEvent> output;
  std::optional<RelayEvent> relay;
  bool finished = false;
  asio::steady_timer wake;
  asio::steady_timer output_taken;
  asio::steady_timer relay_taken;

  void finish() {
    finished = true;
    output_taken.cancel();
    relay_taken.cancel();
  }
};

template <class Event>
asio::awaitable<void> put_on_board(Board& board, std::optional<Event>& slot, asio::steady_timer& taken,
                                   Event event) {
  slot = std::move(event);
  board.wake.cancel();
  while (slot && !board.finished) {
    taken.expires_at(TimePoint::max());
    (void)co_await taken.async_wait(kRelayAsTuple);
  }
}

template <class Event>
Event take_from_board(std::optional<Event>& slot, asio::steady_timer& taken) {
  Event event = std::move(*slot);
  slot.reset();
  taken.cancel();
  return event;
}

// Sleeps until something is put on the board or the deadline passes.
asio::awaitable<void> wait_on_board(Board& board, TimePoint deadline) {
  board.wake.expires_at(deadline);
  (void)co_await board.wake.async_wait(kRelayAsTuple);
}

RelayEvent relay_event(const error_code& ec, bool text, const beast::flat_buffer& buffer) {
  if (ec == websocket::error::closed) return {RelayEventKind::closed, {}};
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return {RelayEventKind::ended, {}};
  }
  if (ec) return {RelayEventKind::failed, ec.message()};
  return {text ? RelayEventKind::text : RelayEventKind::binary, beast::buffers_to_string(buffer.data())};
}

bool is_last(RelayEventKind kind) {
  return kind == RelayEventKind::closed || kind == RelayEventKind::ended || kind == RelayEventKind::failed;
}

// Pings are answered by the WebSocket stream itself while this read is pending.
template <class Ws>
asio::awaitable<void> watch_relay(std::shared_ptr<Ws> ws, std::shared_ptr<Board> board) {
  while (!board->finished) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, kRelayAsTuple);
    (void)n;
    RelayEvent event = relay_event(ec, ws->got_text(), buffer);
    const bool last = is_last(event.kind);
    if (board->finished) co_return;
    co_await put_on_board(*board, board->relay, board->relay_taken, std::move(event));
    if (last) co_return;
  }
}

asio::awaitable<void> watch_output(std::shared_ptr<PtyOutputChannel> output, std::shared_ptr<Board> board) {
  while (!board->finished) {
    auto [ec, chunk] = co_await output->async_receive(kRelayAsTuple);
    if (board->finished) co_return;
    OutputEvent event = ec ? OutputEvent{} : OutputEvent{std::move(chunk)};
    co_await put_on_board(*board, board->output, board->output_taken, std::move(event));
    if (ec) co_return;
  }
}

// ---------------------------------------------------------------------------
// Frames the agent composes: compact, keys in ascending byte order.

std::string auth_frame(std::string_view ticket) {
  return json::dump_compact(json::Value{{"ticket", std::string(ticket)}, {"type", "auth"}});
}

std::string error_frame(std::string_view message) {
  return json::dump_compact(json::Value{{"message", std::string(message)}, {"type", "error"}});
}

std::string exit_frame(std::optional<std::int32_t> code) {
  json::Value frame{{"type", "exit"}};
  frame["code"] = code ? json::Value(*code) : json::Value(nullptr);
  return json::dump_compact(frame);
}

std::uint16_t clamp_cols(std::uint16_t cols) { return std::clamp(cols, kMinPtyCols, kMaxPtyCols); }
std::uint16_t clamp_rows(std::uint16_t rows) { return std::clamp(rows, kMinPtyRows, kMaxPtyRows); }

// ---------------------------------------------------------------------------
// One connection, plain or TLS.

template <class Ws>
class Relay {
 public:
  Relay(std::shared_ptr<Ws> ws, const asio::any_io_executor& strand, const PtyRelayLimits& limits)
      : ws_(std::move(ws)),
        strand_(strand),
        limits_(limits),
        board_(std::make_shared<Board>(strand)),
        cutter_(strand, [weak = std::weak_ptr<Ws>(ws_)] {
          if (auto ws = weak.lock()) {
            error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
          }
        }) {}

  ~Relay() {
    board_->finish();
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  asio::awaitable<Result<PtySessionStats>> run(const PtySessionRequest& request, std::string_view ticket) {
    auto frame = auth_frame(ticket);
    ws_->text(true);
    if (auto [ec, n] = co_await ws_->async_write(asio::buffer(frame), kRelayAsTuple); ec) {
      co_return fail(std::string(kPtyAuthFailedPrefix) + ec.message());
    }
    asio::co_spawn(strand_, watch_relay(ws_, board_), asio::detached);
    if (auto paired = co_await wait_for_pairing(Clock::now() + limits_.pairing); !paired) {
      co_return fail(std::move(paired.error()));
    }

    auto session = start_pty_session(strand_, resolve_shell_path(request.shell), clamp_cols(request.cols),
                                     clamp_rows(request.rows));
    if (!session) co_return fail(std::string(kPtyStartFailedPrefix) + session.error().message);
    co_return co_await relay(*session);
  }

 private:
  asio::awaitable<Result<void>> wait_for_pairing(TimePoint deadline) {
    for (;;) {
      if (!board_->relay) {
        if (Clock::now() >= deadline) {
          co_await close_connection(Clock::now() + std::min<Clock::duration>(limits_.connect, kPtyPairingCloseFlush));
          co_return fail(std::string(kPtyPairingTimedOut));
        }
        co_await wait_on_board(*board_, deadline);
        continue;
      }
      RelayEvent event = take_from_board(board_->relay, board_->relay_taken);
      switch (event.kind) {
        case RelayEventKind::closed: co_return fail(std::string(kPtyRelayClosed));
        case RelayEventKind::ended: co_return fail(std::string(kPtyPairingDropped));
        case RelayEventKind::failed: co_return fail(std::string(kPtyReadFailedPrefix) + event.data);
        case RelayEventKind::binary: continue;
        case RelayEventKind::text: break;
      }
      auto frame = parse_control_frame(event.data);
      if (!frame) continue;
      if (std::holds_alternative<PairedFrame>(*frame)) co_return Result<void>{};
      if (std::holds_alternative<CloseFrame>(*frame) || std::holds_alternative<ExitFrame>(*frame)) {
        co_return fail(std::string(kPtyClosedBeforeStart));
      }
      if (const auto* error = std::get_if<ErrorFrame>(&*frame)) {
        co_return fail(std::string(kPtyServerErrorPrefix) + error->message);
      }
    }
  }

  // A send that the deadline cuts counts as failed.
  asio::awaitable<error_code> send(bool text, std::string_view data, TimePoint deadline) {
    ws_->text(text);
    cutter_.arm(deadline);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data.data(), data.size()), kRelayAsTuple);
    (void)n;
    cutter_.disarm();
    co_return ec;
  }

  asio::awaitable<void> close_connection(TimePoint deadline) {
    cutter_.arm(deadline);
    (void)co_await ws_->async_close(websocket::close_reason{}, kRelayAsTuple);
    cutter_.disarm();
  }

  TimePoint limit_deadline() const { return std::min(session_deadline_, idle_deadline_); }
  TimePoint cut_deadline() const { return limit_deadline() + limits_.cut_grace; }
  void touch() { idle_deadline_ = Clock::now() + limits_.idle; }

  // Index of the first ready event, looking from a random one on; none when idle.
  std::optional<int> pick_ready_event() {
    const TimePoint now = Clock::now();
    const std::array<bool, 4> ready{now >= session_deadline_, now >= idle_deadline_, board_->output.has_value(),
                                    board_->relay.has_value()};
    thread_local std::minstd_rand random{std::random_device{}()};
    const int start = static_cast<int>(random() % ready.size());
    for (int i = 0; i < 4; ++i) {
      const int index = (start + i) % 4;
      if (ready[static_cast<std::size_t>(index)]) return index;
    }
    return std::nullopt;
  }

  // True when the event ends the session.
  asio::awaitable<bool> on_limit(PtySession& pty, std::string_view message) {
    co_await stop_pty_child(pty);
    const std::string frame = error_frame(message);
    (void)co_await send(true, frame, Clock::now() + limits_.connect);
    co_return true;
  }

  asio::awaitable<bool> on_output(PtySession& pty, OutputEvent event) {
    if (!event) {
      exit_code_ = co_await wait_pty_child_exit(pty, limits_.exit_wait);
      const std::string frame = exit_frame(exit_code_);
      (void)co_await send(true, frame, cut_deadline());
      co_return true;
    }
    if (event->empty()) co_return false;
    stats_.bytes_tx += event->size();
    touch();
    const std::string_view bytes(reinterpret_cast<const char*>(event->data()), event->size());
    if (co_await send(false, bytes, cut_deadline())) {
      co_await stop_pty_child(pty);
      co_return true;
    }
    co_return false;
  }

  asio::awaitable<bool> on_relay(PtySession& pty, RelayEvent event) {
    switch (event.kind) {
      case RelayEventKind::closed:
      case RelayEventKind::ended:
      case RelayEventKind::failed:
        co_await stop_pty_child(pty);
        co_return true;
      case RelayEventKind::text:
        co_return co_await on_control(pty, event.data);
      case RelayEventKind::binary:
        co_return co_await on_input(pty, std::move(event.data));
    }
    co_return false;
  }

  asio::awaitable<bool> on_control(PtySession& pty, std::string_view text) {
    touch();
    auto frame = parse_control_frame(text);
    if (!frame) co_return false;
    if (const auto* resize = std::get_if<ResizeFrame>(&*frame)) {
      // A terminal that keeps its old size is no reason to end the session.
      (void)resize_pty(pty.master->native_handle(), clamp_cols(resize->cols), clamp_rows(resize->rows));
      co_return false;
    }
    if (std::holds_alternative<CloseFrame>(*frame)) {
      co_await stop_pty_child(pty);
      co_return true;
    }
    co_return false;
  }

  // A write the shell does not take before a limit counts as failed, and a failed
  // write stops the shell like every other ending from the relay's side.
  asio::awaitable<bool> on_input(PtySession& pty, std::string data) {
    if (data.size() > kMaxPtyInputFrameBytes) co_return false;
    stats_.bytes_rx += data.size();
    touch();
    struct Cut {
      asio::cancellation_signal signal;
      bool armed = true;
    };
    auto cut = std::make_shared<Cut>();
    asio::steady_timer limit(strand_, cut_deadline());
    limit.async_wait([cut](const error_code& ec) {
      if (!ec && cut->armed) cut->signal.emit(asio::cancellation_type::terminal);
    });
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto written = co_await asio::co_spawn(strand_, write_pty_input(pty, std::move(bytes)),
                                           asio::bind_cancellation_slot(cut->signal.slot(), kRelayAsTuple));
    cut->armed = false;
    limit.cancel();
    if (!std::get<0>(written) && std::get<1>(written)) co_return false;
    co_await stop_pty_child(pty);
    co_return true;
  }

  asio::awaitable<Result<PtySessionStats>> relay(PtySession& pty) {
    const TimePoint started = Clock::now();
    session_deadline_ = started + limits_.session;
    idle_deadline_ = started + limits_.idle;
    asio::co_spawn(strand_, watch_output(pty.output, board_), asio::detached);

    for (bool ended = false; !ended;) {
      const auto ready = pick_ready_event();
      if (!ready) {
        co_await wait_on_board(*board_, limit_deadline());
        continue;
      }
      switch (*ready) {
        case 0: ended = co_await on_limit(pty, kPtySessionLimitReached); break;
        case 1: ended = co_await on_limit(pty, kPtyIdleLimitReached); break;
        case 2: ended = co_await on_output(pty, take_from_board(board_->output, board_->output_taken)); break;
        default: ended = co_await on_relay(pty, take_from_board(board_->relay, board_->relay_taken)); break;
      }
    }
    co_return co_await finish(pty, started);
  }

  asio::awaitable<Result<PtySessionStats>> finish(PtySession& pty, TimePoint started) {
    const TimePoint now = Clock::now();
    const TimePoint fallback = now + limits_.connect;
    // Never past a limit that has not passed yet, and after one that has, at most as
    // long as a connection may take to open.
    co_await close_connection(cut_deadline() > now ? std::min(cut_deadline(), fallback) : fallback);
    board_->finish();
    if (!exit_code_) exit_code_ = co_await wait_pty_child_exit(pty, limits_.exit_wait);
    // Nothing the session started outlives it, also when the shell ended by itself
    // and left jobs behind.
    co_await stop_pty_child(pty);
    stats_.exit_code = exit_code_;
    const auto elapsed = Clock::now() - started;
    stats_.duration_secs =
        elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    co_return stats_;
  }

  std::shared_ptr<Ws> ws_;
  asio::any_io_executor strand_;
  PtyRelayLimits limits_;
  std::shared_ptr<Board> board_;
  Cutter cutter_;
  TimePoint session_deadline_{};
  TimePoint idle_deadline_{};
  std::optional<std::int32_t> exit_code_;
  PtySessionStats stats_;
};

// ---------------------------------------------------------------------------
// Connecting: everything up to an open WebSocket within one limit.

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string connect_failure(const error_code& ec, TimePoint deadline) {
  if (ec == beast::error::timeout || Clock::now() >= deadline) return std::string(kPtyConnectTimedOut);
  return std::string(kPtyConnectFailedPrefix) + ec.message();
}

asio::awaitable<error_code> open_tcp(beast::tcp_stream& stream, const RelayAddress& address, TimePoint deadline) {
  asio::ip::tcp::resolver resolver(stream.get_executor());
  asio::steady_timer limit(stream.get_executor(), deadline);
  limit.async_wait([&resolver](const error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.connect_host, address.port, kRelayAsTuple);
  limit.cancel();
  if (resolve_error) co_return resolve_error;
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kRelayAsTuple);
  (void)endpoint;
  if (connect_error) co_return connect_error;
  error_code option_error;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), option_error);
  co_return option_error;
}

template <class Ws>
void prepare(Ws& ws) {
  // One output chunk is one frame.
  ws.auto_fragment(false);
}

asio::awaitable<Result<std::shared_ptr<PlainWs>>> connect_plain(const asio::any_io_executor& strand,
                                                                const RelayAddress& address, TimePoint deadline) {
  auto ws = std::make_shared<PlainWs>(strand);
  prepare(*ws);
  if (auto ec = co_await open_tcp(beast::get_lowest_layer(*ws), address, deadline); ec) {
    co_return fail(connect_failure(ec, deadline));
  }
  if (auto [ec] = co_await ws->async_handshake(address.host_header, address.target, kRelayAsTuple); ec) {
    co_return fail(connect_failure(ec, deadline));
  }
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

asio::awaitable<Result<std::shared_ptr<TlsWs>>> connect_tls(const asio::any_io_executor& strand,
                                                            const RelayAddress& address, TimePoint deadline,
                                                            const TlsConfigSource& tls_config) {
  auto config = tls_config();
  if (!config) co_return fail(std::string(kPtyConnectFailedPrefix) + config.error().message);
  auto ws = std::make_shared<TlsWs>(strand, **config);
  prepare(*ws);
  if (auto named = set_tls_server_name(ws->next_layer().native_handle(), address.host); !named) {
    co_return fail(std::string(kPtyConnectFailedPrefix) + named.error().message);
  }
  if (auto ec = co_await open_tcp(beast::get_lowest_layer(*ws), address, deadline); ec) {
    co_return fail(connect_failure(ec, deadline));
  }
  if (auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kRelayAsTuple); ec) {
    co_return fail(connect_failure(ec, deadline));
  }
  if (auto [ec] = co_await ws->async_handshake(address.host_header, address.target, kRelayAsTuple); ec) {
    co_return fail(connect_failure(ec, deadline));
  }
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

template <class Ws>
asio::awaitable<Result<PtySessionStats>> run_on(Result<std::shared_ptr<Ws>> ws, const asio::any_io_executor& strand,
                                                const PtySessionRequest& request, std::string_view ticket,
                                                const PtyRelayLimits& limits) {
  if (!ws) co_return fail(std::move(ws.error()));
  Relay<Ws> relay(std::move(*ws), strand, limits);
  co_return co_await relay.run(request, ticket);
}

asio::awaitable<Result<PtySessionStats>> run_session(PtySessionRequest request, PtyRelayLimits limits,
                                                     TlsConfigSource tls_config) {
  const std::string url(trim(request.ws_url));
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) co_return fail(std::string(kPtyInvalidUrl));
  const std::string ticket(trim(request.ticket));
  if (ticket.empty()) co_return fail(std::string(kPtyTicketMissing));
  auto address = parse_relay_address(url);
  if (!address) co_return fail(std::move(address.error()));

  auto strand = co_await asio::this_coro::executor;
  const TimePoint deadline = Clock::now() + limits.connect;
  if (address->tls) {
    auto ws = co_await connect_tls(strand, *address, deadline, tls_config);
    co_return co_await run_on(std::move(ws), strand, request, ticket, limits);
  }
  auto ws = co_await connect_plain(strand, *address, deadline);
  co_return co_await run_on(std::move(ws), strand, request, ticket, limits);
}

}  // namespace

asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request) {
  auto tls_config = [] { return build_tls_client_config(SettingLookup(&read_machine_setting)); };
  co_return co_await run_pty_relay_session(std::move(request), PtyRelayLimits{}, std::move(tls_config));
}

asio::awaitable<Result<PtySessionStats>> run_pty_relay_session(PtySessionRequest request, PtyRelayLimits limits,
                                                               TlsConfigSource tls_config) {
  // The session, its terminal reader and its watchers share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_session(std::move(request), limits, std::move(tls_config)),
                                    asio::use_awaitable);
}

}  // namespace tarvexo::remote
