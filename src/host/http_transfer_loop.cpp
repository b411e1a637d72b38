#include "host/http_transfer_loop.hpp"

#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "host/http_client_core.hpp"
#include "platform/descriptors.hpp"
#include "platform/readiness_set.hpp"

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using http_detail::Exchange;
using http_detail::Target;
using http_detail::parse_target;
using http_detail::proxy_environment;

// Connections a transfer loop keeps open for reuse; senders with many posts out at
// once need one each.
constexpr std::size_t kMaxLoopConnections = 64;
// Emptied transfer records kept for reuse, one for each connection's next request.
constexpr std::size_t kMaxSpareTransfers = kMaxLoopConnections;

// A socket libcurl asked to be watched (CURL_POLL_IN / CURL_POLL_OUT bits): what it
// wants now, and what the readiness set watches it for. The socket stays libcurl's.
struct WatchedSocket {
  int wanted = 0;
  int watched = 0;
};

}  // namespace

struct HttpTransferLoop::State : std::enable_shared_from_this<State> {
  struct Transfer {
    HttpRequest request;
    HttpClientCore::Run run;
    HttpTransferDone done;
  };

  State(SharedHttpClient client, asio::any_io_executor executor)
      : client(std::move(client)), executor(executor), timer(executor), answer_timer(executor), readiness_wait(executor) {
    error_code error;
    if (readiness.fd() >= 0) readiness_wait.assign(readiness.fd(), error);
    readiness_ready = readiness.fd() >= 0 && !error;
  }

  ~State() {
    // Answers already in are delivered; the rest end as stopped.
    if (multi != nullptr) collect_finished();
    for (auto& [handle, transfer] : transfers) {
      curl_multi_remove_handle(multi, handle);
      impl().end_hop(transfer->run, CURLE_ABORTED_BY_CALLBACK);
      deliver(std::move(transfer), fail(std::string(kHttpTransferLoopStopped)));
    }
    transfers.clear();
    for (auto& transfer : spare_transfers) impl().release_handle(transfer->run);
    close_multi();
    timer.cancel();
    answer_timer.cancel();
    // The set's descriptor is the set's own to close.
    error_code ignored;
    readiness_wait.cancel(ignored);
    if (readiness_wait.is_open()) (void)readiness_wait.release();
  }

  const HttpClientCore& impl() const { return client->core(); }

  bool open_multi() {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxLoopConnections));
    return true;
  }

  // Cached connections are closed through on_close, so their sockets leave the set.
  void close_multi() {
    if (multi != nullptr) curl_multi_cleanup(std::exchange(multi, nullptr));
    for (auto& [fd, watched] : sockets) readiness.forget(fd);
    sockets.clear();
    connection_sockets.clear();
  }

  void forget_socket(curl_socket_t fd) {
    if (auto found = sockets.find(fd); found != sockets.end()) {
      readiness.forget(fd);
      sockets.erase(found);
    }
  }

  void deliver(std::unique_ptr<Transfer> transfer, Result<HttpResponse> outcome) {
    // Its body's room serves a later request.
    spare_bodies.keep(std::move(transfer->request.body));
    answers.add(std::move(transfer->done), std::move(outcome));
    keep_for_reuse(std::move(transfer));
  }

  // libcurl keeps connections per multi handle, not per easy handle: after the proxy
  // variables change, no connection made before may serve a request. Once nothing
  // runs, the multi handle is replaced (its connections closed); until then the new
  // requests neither reuse nor leave a connection.
  bool must_avoid_old_connections(const std::string& proxy_settings) {
    if (proxy_settings == connections_proxy_settings) return false;
    if (transfers.empty()) {
      close_multi();
      if (!open_multi()) return false;
      connections_proxy_settings = proxy_settings;
      return false;
    }
    return true;
  }

  // Starts the run's current hop; false when it ended at once (delivered).
  void begin(std::unique_ptr<Transfer> transfer) {
    auto begun = impl().begin_hop(transfer->run);
    if (!begun) return deliver(std::move(transfer), fail(begun.error()));
    if (!readiness_ready || (multi == nullptr && !open_multi())) {
      impl().end_hop(transfer->run, CURLE_OUT_OF_MEMORY);
      return deliver(std::move(transfer), fail("cannot start a transfer"));
    }
    CURL* handle = transfer->run.handle;
    if (must_avoid_old_connections(transfer->run.proxy_settings)) {
      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
      // Not the setup a later request asks for: the handle is set up afresh then.
      transfer->run.setup.reset();
    }
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &State::on_open);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &State::on_close);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
      impl().end_hop(transfer->run, CURLE_OUT_OF_MEMORY);
      return deliver(std::move(transfer), fail("cannot start a transfer"));
    }
    transfers.emplace(handle, std::move(transfer));
  }

  // Senders post to the same URL again and again: the last one parsed is kept.
  const Target* parsed_target(const std::string& url) {
    if (last_target && last_url == url) return &*last_target;
    auto target = parse_target(url);
    if (!target) return nullptr;
    last_url = url;
    last_target = std::move(*target);
    return &*last_target;
  }

  std::unique_ptr<Transfer> new_transfer() {
    if (spare_transfers.empty()) {
      auto transfer = std::make_unique<Transfer>();
      transfer->run.keeps_handle = true;
      return transfer;
    }
    auto transfer = std::move(spare_transfers.back());
    spare_transfers.pop_back();
    return transfer;
  }

  // A delivered transfer, emptied, serves a later request with the handle it keeps.
  void keep_for_reuse(std::unique_ptr<Transfer> transfer) {
    if (spare_transfers.size() >= kMaxSpareTransfers) {
      impl().release_handle(transfer->run);
      return;
    }
    transfer->request = HttpRequest{};
    transfer->run.exchange = Exchange{};
    transfer->done = nullptr;
    spare_transfers.push_back(std::move(transfer));
  }

  void start(HttpRequest request, HttpTransferDone done) {
    auto transfer = new_transfer();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    const Target* target = parsed_target(transfer->request.url);
    if (auto started = impl().start_run(transfer->run, transfer->request, nullptr, target); !started) {
      return deliver(std::move(transfer), fail(started.error()));
    }
    begin(std::move(transfer));
  }

  // Every transfer libcurl reports finished: answered, failed, or on to its next hop.
  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      CURLcode code = message->data.result;
      auto found = transfers.find(handle);
      if (found == transfers.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      transfers.erase(found);
      curl_multi_remove_handle(multi, handle);
      if (auto outcome = impl().end_hop(transfer->run, code)) {
        deliver(std::move(transfer), std::move(*outcome));
      } else {
        begin(std::move(transfer));
      }
    }
  }

  void act(curl_socket_t fd, int events) {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  // A transfer just added is driven now rather than on the zero time-out libcurl asks
  // for, which would cost a trip through the reactor before its first byte.
  void drive_new_transfer() { act(CURL_SOCKET_TIMEOUT, 0); }

  // One wait on the readiness set stands for every socket libcurl wants watched; it
  // is made again after each look while any socket is in the set.
  void wait_for_readiness() {
    if (answer_pause.count() > 0) return look_later();
    if (waiting_for_readiness || sockets.empty()) return;
    waiting_for_readiness = true;
    readiness_wait.async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](error_code error) {
      auto state = weak.lock();
      if (!state) return;
      state->waiting_for_readiness = false;
      if (error == asio::error::operation_aborted) return;
      state->on_ready();
    });
  }

  // Each ready socket is handed to libcurl for the directions it wants; a socket it
  // wants nothing of (a kept connection the server closed, say) leaves the set until
  // it is wanted again. libcurl may close and open sockets while it acts, so each is
  // looked up afresh; a number given to a new socket meanwhile only earns libcurl a
  // look that finds nothing.
  void on_ready() {
    std::array<platform::Readiness, platform::kMaxReadinessPerLook> ready;
    const std::size_t count = readiness.take_ready(ready);
    for (std::size_t i = 0; i < count; ++i) {
      const platform::Readiness& seen = ready[i];
      auto found = sockets.find(seen.fd);
      if (found == sockets.end()) {
        readiness.forget(seen.fd);
        continue;
      }
      const int wanted = found->second.wanted;
      int events = 0;
      if (seen.readable && (wanted & CURL_POLL_IN)) events |= CURL_CSELECT_IN;
      if (seen.writable && (wanted & CURL_POLL_OUT)) events |= CURL_CSELECT_OUT;
      if (seen.failed && wanted != 0) events |= CURL_CSELECT_ERR;
      if (wanted == 0) {
        readiness.forget(seen.fd);
        found->second.watched = 0;
        continue;
      }
      if (events != 0) act(seen.fd, events);
    }
    wait_for_readiness();
  }

  // With an answer pause the reactor does not watch the set at all (it would be woken
  // by every answer, wait or no wait): while transfers run, the loop looks at the set
  // once every pause and takes all that is ready (the set is level-triggered, so
  // nothing is missed).
  void look_later() {
    if (look_scheduled || transfers.empty()) return;
    look_scheduled = true;
    answer_timer.expires_after(answer_pause);
    answer_timer.async_wait([weak = weak_from_this()](error_code error) {
      auto state = weak.lock();
      if (!state) return;
      state->look_scheduled = false;
      if (error == asio::error::operation_aborted) return;
      state->on_ready();
    });
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& state = *static_cast<State*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto found = state.sockets.find(fd);
      if (found == state.sockets.end()) return 0;
      // A connection socket, whose close comes through on_close, stays in the set
      // while its connection waits for the next request: reusing it then costs no
      // change of the set. Any other socket may be closed without a word, so it
      // leaves at once.
      if (state.connection_sockets.contains(fd)) {
        found->second.wanted = 0;
      } else {
        state.forget_socket(fd);
      }
      return 0;
    }
    WatchedSocket& watched = state.sockets[fd];
    watched.wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    if (watched.watched != watched.wanted) {
      if (!state.readiness.watch(fd, (watched.wanted & CURL_POLL_IN) != 0, (watched.wanted & CURL_POLL_OUT) != 0)) {
        state.sockets.erase(fd);
        return -1;
      }
      watched.watched = watched.wanted;
    }
    state.wait_for_readiness();
    return 0;
  }

  // The sockets of connections, opened here so that the loop knows them: they close
  // through on_close alone.
  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& state = *static_cast<State*>(user);
    curl_socket_t fd = platform::open_socket(address->family, address->socktype, address->protocol).release();
    if (fd == CURL_SOCKET_BAD) return fd;
    // A number still in the set belongs to a socket closed behind the loop's back.
    state.forget_socket(fd);
    if (purpose == CURLSOCKTYPE_IPCXN) state.connection_sockets.insert(fd);
    return fd;
  }

  // libcurl closes its sockets here: one still in the set leaves it first, so a new
  // socket given the same number is never mistaken for it.
  static int on_close(void* user, curl_socket_t fd) {
    auto& state = *static_cast<State*>(user);
    state.forget_socket(fd);
    state.connection_sockets.erase(fd);
    return ::close(fd);
  }

  // libcurl moves its time-out with nearly every step of every transfer. The timer is
  // set again only when libcurl wants to be called earlier than it is set for; a wait
  // that ends before libcurl's time sets itself again, and one that ends when libcurl
  // wants nothing is ignored. So the reactor's clock is not reset many times a
  // request. Never acted on inside libcurl's own call: the wait completes from the
  // reactor.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& state = *static_cast<State*>(user);
    if (timeout_ms < 0) {
      state.wanted_at.reset();
      return 0;
    }
    state.wanted_at = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // "At once" (asked for every transfer added) is a turn of the executor, not a
    // timer that the reactor must be woken to set.
    if (timeout_ms == 0) {
      state.act_soon();
    } else if (!state.timer_set_for || *state.wanted_at < *state.timer_set_for) {
      state.set_timer(*state.wanted_at);
    }
    return 0;
  }

  void act_soon() {
    if (acting_soon) return;
    acting_soon = true;
    asio::post(executor, [weak = weak_from_this()] {
      auto s = weak.lock();
      if (!s) return;
      s->acting_soon = false;
      if (!s->wanted_at || *s->wanted_at > Clock::now()) return;
      s->wanted_at.reset();
      s->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void set_timer(Clock::time_point at) {
    timer_set_for = at;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), at](error_code error) {
      if (error) return;
      if (auto s = weak.lock()) s->on_timer_ended(at);
    });
  }

  void on_timer_ended(Clock::time_point at) {
    if (timer_set_for != at) return;  // a later setting replaced this wait
    timer_set_for.reset();
    if (!wanted_at) return;
    if (*wanted_at > Clock::now()) return set_timer(*wanted_at);
    wanted_at.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  SharedHttpClient client;
  asio::any_io_executor executor;
  asio::steady_timer timer;
  // Between looks for answers while transfers run (0: none).
  std::chrono::microseconds answer_pause{0};
  asio::steady_timer answer_timer;
  bool look_scheduled = false;
  CURLM* multi = nullptr;
  std::string connections_proxy_settings = proxy_environment();
  platform::ReadinessSet readiness;
  asio::posix::stream_descriptor readiness_wait;
  bool readiness_ready = false;  // the set exists and the reactor watches it
  bool waiting_for_readiness = false;
  std::map<curl_socket_t, WatchedSocket> sockets;
  std::set<curl_socket_t> connection_sockets;
  // When libcurl wants to be called for its time-outs, and what the timer is set for.
  std::optional<Clock::time_point> wanted_at;
  std::optional<Clock::time_point> timer_set_for;
  bool acting_soon = false;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  http_detail::AnswerHandOut answers{executor};
  http_detail::SpareBodies spare_bodies;
  std::vector<std::unique_ptr<Transfer>> spare_transfers;
  std::string last_url;
  std::optional<Target> last_target;
};

HttpTransferLoop::HttpTransferLoop(SharedHttpClient client, asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(client), std::move(executor))) {}

HttpTransferLoop::~HttpTransferLoop() = default;

void HttpTransferLoop::start(HttpRequest request, HttpTransferDone done) {
  const std::size_t before = state_->transfers.size();
  state_->start(std::move(request), std::move(done));
  if (state_->transfers.size() <= before) return;
  state_->drive_new_transfer();
  // libcurl asks for a socket's watch only when what it wants of it changes, and a
  // kept connection may go on as it was: with an answer pause, the next look must be
  // set for this transfer all the same.
  state_->wait_for_readiness();
}

std::size_t HttpTransferLoop::in_flight() const { return state_->transfers.size(); }

void HttpTransferLoop::take_answers() {
  if (state_->readiness_ready && !state_->transfers.empty()) state_->on_ready();
}

void HttpTransferLoop::set_answer_pause(std::chrono::microseconds pause) {
  State& state = *state_;
  state.answer_pause = pause;
  error_code error;
  if (pause.count() > 0) {
    if (state.readiness_wait.is_open()) (void)state.readiness_wait.release();
    state.wait_for_readiness();
    return;
  }
  state.answer_timer.cancel();
  if (!state.readiness_wait.is_open() && state.readiness.fd() >= 0) state.readiness_wait.assign(state.readiness.fd(), error);
  if (error) state.readiness_ready = false;
  state.wait_for_readiness();
}

std::string HttpTransferLoop::spare_body() { return state_->spare_bodies.take(); }

boost::asio::awaitable<Result<HttpResponse>> async_send(HttpTransferLoop& loop, HttpRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
      [&loop](auto handler, HttpRequest request) {
        auto holder = std::make_shared<decltype(handler)>(std::move(handler));
        loop.start(std::move(request), [holder](Result<HttpResponse> outcome) mutable {
          std::move (*holder)(std::move(outcome));
        });
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace tarvexo
