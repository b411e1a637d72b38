#include "host/http_post_loop.hpp"

#include <algorithm>
#include <array>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "host/http_answer_head.hpp"
#include "host/http_client_core.hpp"
#include "platform/readiness_set.hpp"

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using http_detail::RequestAddress;

// Headers that say where a request goes or how it is framed: the loop writes its own,
// so a request that names one is left to libcurl, which sends the caller's instead.
constexpr std::string_view kFramingHeaders[] = {"Host", "Content-Length", "Transfer-Encoding", "Expect"};

// Read from a connection at a time.
constexpr std::size_t kAnswerReadBytes = 16 * 1024;

}  // namespace

struct HttpPostLoop::State : std::enable_shared_from_this<State> {
  struct Post {
    HttpRequest request;
    HttpTransferDone done;
    std::shared_ptr<const RequestAddress> address;
    std::optional<Clock::time_point> deadline;
    bool resent = false;
  };

  // A closed connection stays in the list until the next sweep, so that a reference to
  // it held while its outcome is handled never meets another connection in its place.
  enum class Phase { connecting, sending, answering, draining, idle, closed };

  // A connection libcurl opened and left to the loop. libcurl holds pointers into the
  // run, which opened it for its first request's address and time-outs.
  struct Connection {
    CURLM* multi = nullptr;
    HttpRequest opening;
    HttpClientCore::Run run;
    curl_socket_t fd = CURL_SOCKET_BAD;
    // A plain connection is a socket the loop writes to itself, the body straight from
    // the request beside the head; on a secured one libcurl writes one copy of both.
    bool plain = false;
    bool watched_for_writing = false;
    http_detail::ProxySettings proxy_settings;
    Phase phase = Phase::connecting;
    bool served = false;  // an answer came on it before
    std::unique_ptr<Post> post;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    std::uint64_t to_drain = 0;
    std::optional<Clock::time_point> drain_deadline;
  };

  State(SharedHttpClient shared, asio::any_io_executor executor, std::chrono::microseconds pause)
      : client(std::move(shared)), pause(pause), timer(executor), fallback(client, executor), answers(executor) {}

  ~State() {
    for (auto& post : waiting) deliver(std::move(post), fail(std::string(kHttpTransferLoopStopped)));
    waiting.clear();
    for (auto& connection : connections) {
      if (connection->post) deliver(std::move(connection->post), fail(std::string(kHttpTransferLoopStopped)));
      close(*connection);
    }
    connections.clear();
    timer.cancel();
  }

  const HttpClientCore& impl() const { return client->core(); }

  // ---------------------------------------------------------------------------
  // Outcomes

  void deliver(std::unique_ptr<Post> post, Result<HttpResponse> outcome) {
    spare_bodies.keep(std::move(post->request.body));
    answers.add(std::move(post->done), std::move(outcome));
  }

  void fail_post(Connection& connection, Error error) {
    deliver(std::move(connection.post), fail(std::move(error)));
  }

  static Error failure(const Post& post, std::string_view detail) {
    return http_detail::request_failed(post.address->target, detail);
  }

  // ---------------------------------------------------------------------------
  // Starting

  // Senders post to the same URL again and again: the last one read is kept.
  std::shared_ptr<const RequestAddress> address_of(const std::string& url) {
    if (last_address && last_url == url) return last_address;
    auto address = http_detail::read_request_address(url);
    if (!address) return nullptr;
    last_url = url;
    last_address = std::make_shared<const RequestAddress>(std::move(*address));
    return last_address;
  }

  static bool speaks(const HttpRequest& request, const RequestAddress& address,
                     const http_detail::ProxySettings& proxy_settings) {
    const auto names_framing = [&](std::string_view name) { return find_header(request.headers, name) != nullptr; };
    return request.discard_body && !request.body_source && request.method == "POST" && !request.stall_timeout &&
           !address.has_user_info && std::ranges::none_of(kFramingHeaders, names_framing) &&
           (address.target.scheme == "https" || proxy_settings.http.empty());
  }

  void start(HttpRequest request, HttpTransferDone done) {
    sweep();
    auto address = address_of(request.url);
    http_detail::ProxySettings proxy_settings = http_detail::read_proxy_settings();
    if (address == nullptr || !speaks(request, *address, proxy_settings)) {
      return fallback.start(std::move(request), std::move(done));
    }
    auto post = std::make_unique<Post>(Post{std::move(request), std::move(done), address, std::nullopt});
    if (auto checked = impl().check_first_hop(post->request, address->target); !checked) {
      return deliver(std::move(post), fail(checked.error()));
    }
    const auto timeout = post->request.timeout.value_or(impl().config.timeout);
    if (timeout.count() > 0) post->deadline = Clock::now() + timeout;
    send_or_wait(std::move(post), std::move(proxy_settings));
    look_later();
  }

  // On a free connection under the proxy settings of now, else on a new one, else once
  // one is free.
  void send_or_wait(std::unique_ptr<Post> post,
                    http_detail::ProxySettings proxy_settings = http_detail::read_proxy_settings()) {
    Connection* free = nullptr;
    for (const auto& connection : connections) {
      if (connection->phase != Phase::idle) continue;
      if (connection->proxy_settings != proxy_settings) {
        close(*connection);
      } else if (free == nullptr) {
        free = connection.get();
      }
    }
    if (free != nullptr) return send_on(*free, std::move(post));
    if (open_count < kMaxPostLoopConnections) return open(std::move(post), std::move(proxy_settings));
    waiting.push_back(std::move(post));
  }

  // libcurl connects (and secures, and tunnels) for the post's address and time-outs,
  // on a multi handle of the connection's own: no other transfer of it can look at the
  // connection once it is the loop's.
  void open(std::unique_ptr<Post> post, http_detail::ProxySettings proxy_settings) {
    auto connection = std::make_unique<Connection>();
    Connection& c = *connection;
    c.proxy_settings = std::move(proxy_settings);
    c.opening.url = post->request.url;
    c.opening.timeout = post->deadline ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           *post->deadline - Clock::now()))
                                       : std::nullopt;
    if (c.opening.timeout && c.opening.timeout->count() <= 0) c.opening.timeout = std::chrono::milliseconds{1};
    c.opening.connect_timeout = post->request.connect_timeout;
    c.post = std::move(post);
    c.multi = curl_multi_init();
    auto begun = c.multi == nullptr ? Result<void>(fail("cannot start a transfer"))
                                    : impl().start_run(c.run, c.opening, nullptr, &c.post->address->target);
    if (begun) begun = impl().begin_hop(c.run);
    if (begun && (curl_easy_setopt(c.run.handle, CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK ||
                  curl_easy_setopt(c.run.handle, CURLOPT_HTTPPROXYTUNNEL, 1L) != CURLE_OK ||
                  curl_multi_add_handle(c.multi, c.run.handle) != CURLM_OK)) {
      begun = fail("cannot start a transfer");
    }
    ++open_count;
    connections.push_back(std::move(connection));
    if (!begun) {
      fail_post(c, begun.error());
      return close(c);
    }
    drive_connect(c);
  }

  void drive_connect(Connection& c) {
    int running = 0;
    curl_multi_perform(c.multi, &running);
    int left = 0;
    CURLMsg* message = curl_multi_info_read(c.multi, &left);
    if (message == nullptr || message->msg != CURLMSG_DONE) return;
    const CURLcode code = message->data.result;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(c.run.handle, CURLINFO_ACTIVESOCKET, &fd);
    if (code != CURLE_OK || fd == CURL_SOCKET_BAD || !readiness.watch(fd, true, false)) {
      const char* detail = c.run.error_buffer[0] != '\0' ? c.run.error_buffer : curl_easy_strerror(code);
      fail_post(c, http_detail::request_failed(c.run.hop.target, detail));
      return close(c);
    }
    c.fd = fd;
    c.plain = c.post->address->target.scheme == "http";
    c.phase = Phase::idle;
    send_on(c, std::move(c.post));
  }

  void send_on(Connection& c, std::unique_ptr<Post> post) {
    const HttpRequest& request = post->request;
    const RequestAddress& address = *post->address;
    c.out.clear();
    c.out.append(request.method).append(" ").append(address.path).append(" HTTP/1.1\r\nHost: ");
    c.out.append(address.host_header).append("\r\n");
    for (const HttpHeader& h : request.headers) c.out.append(h.name).append(": ").append(h.value).append("\r\n");
    c.out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n\r\n");
    if (!c.plain) c.out.append(request.body);
    c.sent = 0;
    c.in.clear();
    c.post = std::move(post);
    c.phase = Phase::sending;
    send_more(c);
  }

  // Sends what the socket takes now; the rest when it is writable again.
  void send_more(Connection& c) {
    const std::string_view body = c.plain ? std::string_view(c.post->request.body) : std::string_view();
    const std::size_t total = c.out.size() + body.size();
    while (c.sent < total) {
      std::size_t n = 0;
      if (c.plain) {
        auto sent = send_plain(c, body);
        if (!sent) return lost(c, sent.error().message);
        n = *sent;
      } else {
        const CURLcode code = curl_easy_send(c.run.handle, c.out.data() + c.sent, c.out.size() - c.sent, &n);
        if (code != CURLE_OK && code != CURLE_AGAIN) return lost(c, curl_easy_strerror(code));
      }
      if (n == 0) return watch_for_writing(c, true);
      c.sent += n;
    }
    c.phase = Phase::answering;
    watch_for_writing(c, false);
  }

  // The head and the rest of the body in one call; 0 when the socket takes nothing now.
  static Result<std::size_t> send_plain(const Connection& c, std::string_view body) {
    std::array<iovec, 2> pieces{};
    std::size_t count = 0;
    if (c.sent < c.out.size()) {
      pieces[count++] = {const_cast<char*>(c.out.data() + c.sent), c.out.size() - c.sent};
    }
    const std::size_t body_at = c.sent > c.out.size() ? c.sent - c.out.size() : 0;
    pieces[count++] = {const_cast<char*>(body.data() + body_at), body.size() - body_at};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    for (;;) {
      const ssize_t sent = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return fail(std::strerror(errno));
    }
  }

  // A connection is watched for reading all the time, and for writing while a request
  // waits for room; the set is told only of a change.
  void watch_for_writing(Connection& c, bool writing) {
    if (c.watched_for_writing == writing) return;
    c.watched_for_writing = writing;
    if (!readiness.watch(c.fd, true, writing)) lost(c, "cannot watch the connection");
  }

  // The connection failed under its post: a post that met a kept connection closed
  // before any of its answer came goes again on a new one; any other fails.
  void lost(Connection& c, std::string_view detail) {
    std::unique_ptr<Post> post = std::move(c.post);
    const bool resend = post && c.served && c.in.empty() && !post->resent;
    close(c);
    if (!post) return;
    if (!resend) {
      Error error = failure(*post, detail);
      return deliver(std::move(post), fail(std::move(error)));
    }
    post->resent = true;
    send_or_wait(std::move(post));
  }

  // ---------------------------------------------------------------------------
  // Answers

  enum class Read { bytes, none, closed };

  // A plain connection is read straight from its socket, a secured one through libcurl.
  Read read_some(Connection& c) {
    std::size_t n = 0;
    if (c.plain) {
      ssize_t got = 0;
      do {
        got = ::recv(c.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::none;
      if (got <= 0) return Read::closed;
      n = static_cast<std::size_t>(got);
    } else {
      const CURLcode code = curl_easy_recv(c.run.handle, scratch.data(), scratch.size(), &n);
      if (code == CURLE_AGAIN) return Read::none;
      if (code != CURLE_OK || n == 0) return Read::closed;
    }
    c.in.append(scratch.data(), n);
    return Read::bytes;
  }

  // Reads until the answer is in (a whole answer usually comes in one read) or nothing
  // more is there. While a request is being sent, its answer waits in the socket: a
  // failure shows in the send.
  void on_readable(Connection& c) {
    if (c.phase == Phase::sending) return;
    for (;;) {
      const Read read = read_some(c);
      if (read == Read::none) return;
      const bool open = read == Read::bytes;
      if (c.phase == Phase::answering) take_answer(c, open);
      if (c.phase == Phase::draining) drain(c, open);
      // Bytes or a close on a connection that owes nothing: it serves no more.
      if (c.phase == Phase::idle && (!open || !c.in.empty())) return close(c);
      if (c.phase != Phase::answering && c.phase != Phase::draining) return;
    }
  }

  void take_answer(Connection& c, bool open) {
    AnswerHead head;
    HeadRead read = HeadRead::complete;
    for (;;) {
      read = read_answer_head(c.in, head);
      // An interim answer (100 Continue) comes before the answer.
      if (read != HeadRead::complete || head.status >= 200 || head.status == 101) break;
      c.in.erase(0, head.size);
    }
    if (read == HeadRead::invalid || (read == HeadRead::complete && head.status == 101)) {
      fail_post(c, failure(*c.post, "the answer is not HTTP/1.1"));
      return close(c);
    }
    if (read == HeadRead::incomplete) {
      if (!open) lost(c, c.in.empty() ? "the connection closed before the answer" : "the answer ended inside its headers");
      return;
    }
    c.served = true;
    std::unique_ptr<Post> post = std::move(c.post);
    c.in.erase(0, head.size);
    if (head.body_bytes) {
      c.phase = Phase::draining;
      c.to_drain = *head.body_bytes;
      c.drain_deadline = post->deadline;
    } else {
      close(c);
    }
    const std::string* location = find_header(head.headers, "Location");
    if (impl().config.follow_redirects && head.status >= 300 && head.status < 400 && location != nullptr) {
      // libcurl follows it under the client's rules, from the first address.
      return fallback.start(std::move(post->request), std::move(post->done));
    }
    std::string url = std::move(post->request.url);
    deliver(std::move(post), HttpResponse{head.status, std::move(head.headers), {}, std::move(url)});
  }

  void drain(Connection& c, bool open) {
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(c.to_drain, c.in.size()));
    c.in.erase(0, taken);
    c.to_drain -= taken;
    if (c.to_drain > 0) {
      if (!open) close(c);
      return;
    }
    if (!open || !c.in.empty()) return close(c);
    c.phase = Phase::idle;
    if (!waiting.empty()) send_on(c, take_waiting());
  }

  // ---------------------------------------------------------------------------
  // Looks

  void look_later() {
    if (look_scheduled || !busy()) return;
    look_scheduled = true;
    timer.expires_after(pause);
    timer.async_wait([weak = weak_from_this()](error_code error) {
      auto state = weak.lock();
      if (!state) return;
      state->look_scheduled = false;
      if (error == asio::error::operation_aborted) return;
      state->look();
    });
  }

  bool busy() const {
    return std::any_of(connections.begin(), connections.end(),
                       [](const auto& c) { return c->phase != Phase::idle && c->phase != Phase::closed; });
  }

  // Connections may close and open while each is looked at: each is looked up afresh.
  std::vector<Connection*> connections_where(auto&& wanted) {
    std::vector<Connection*> found;
    for (const auto& c : connections) {
      if (wanted(*c)) found.push_back(c.get());
    }
    return found;
  }

  void look() {
    for (Connection* c : connections_where([](const Connection& c) { return c.phase == Phase::connecting; })) {
      if (c->phase == Phase::connecting) drive_connect(*c);
    }
    std::array<platform::Readiness, platform::kMaxReadinessPerLook> ready;
    const std::size_t count = readiness.take_ready(ready);
    for (std::size_t i = 0; i < count; ++i) {
      auto found = by_fd(ready[i].fd);
      if (found == connections.end()) {
        readiness.forget(ready[i].fd);
        continue;
      }
      Connection& c = **found;
      if (ready[i].writable && c.phase == Phase::sending) send_more(c);
      if (ready[i].readable || ready[i].failed) on_readable(c);
    }
    end_overdue();
    sweep();
    look_later();
  }

  void end_overdue() {
    const auto now = Clock::now();
    auto overdue = [now](const std::optional<Clock::time_point>& deadline) { return deadline && now >= *deadline; };
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!overdue((*it)->deadline)) {
        ++it;
        continue;
      }
      Error error = failure(**it, "timed out");
      deliver(std::move(*it), fail(std::move(error)));
      it = waiting.erase(it);
    }
    for (Connection* c : connections_where([&](const Connection& c) {
           return (c.post && overdue(c.post->deadline)) || (c.phase == Phase::draining && overdue(c.drain_deadline));
         })) {
      if (c->phase == Phase::closed) continue;
      if (c->post) fail_post(*c, failure(*c->post, "timed out"));
      close(*c);
    }
  }

  // ---------------------------------------------------------------------------
  // Connections

  using Connections = std::vector<std::unique_ptr<Connection>>;

  Connections::iterator by_fd(int fd) {
    return std::find_if(connections.begin(), connections.end(),
                        [&](const auto& each) { return each->fd == fd && each->phase != Phase::closed; });
  }

  std::unique_ptr<Post> take_waiting() {
    std::unique_ptr<Post> next = std::move(waiting.front());
    waiting.pop_front();
    return next;
  }

  // Closed connections go, and posts waiting for a connection may open one in their
  // place.
  void sweep() {
    std::erase_if(connections, [](const auto& c) { return c->phase == Phase::closed; });
    while (!waiting.empty() && open_count < kMaxPostLoopConnections) send_or_wait(take_waiting());
  }

  // libcurl closes the socket as the handle leaves its multi handle; the set forgets
  // it first, so that a socket given the same number is never mistaken for it.
  void close(Connection& c) {
    if (c.phase == Phase::closed) return;
    c.phase = Phase::closed;
    --open_count;
    if (c.fd != CURL_SOCKET_BAD) readiness.forget(std::exchange(c.fd, CURL_SOCKET_BAD));
    if (c.multi != nullptr && c.run.handle != nullptr) curl_multi_remove_handle(c.multi, c.run.handle);
    impl().release_handle(c.run);
    if (c.multi != nullptr) curl_multi_cleanup(std::exchange(c.multi, nullptr));
  }

  SharedHttpClient client;
  std::chrono::microseconds pause;
  asio::steady_timer timer;
  bool look_scheduled = false;
  platform::ReadinessSet readiness;
  Connections connections;
  std::size_t open_count = 0;  // connections not closed
  std::deque<std::unique_ptr<Post>> waiting;
  HttpTransferLoop fallback;
  http_detail::AnswerHandOut answers;
  http_detail::SpareBodies spare_bodies;
  std::string last_url;
  std::shared_ptr<const RequestAddress> last_address;
  std::array<char, kAnswerReadBytes> scratch;
};

HttpPostLoop::HttpPostLoop(SharedHttpClient client, asio::any_io_executor executor, std::chrono::microseconds pause)
    : state_(std::make_shared<State>(std::move(client), std::move(executor), pause)) {}

HttpPostLoop::~HttpPostLoop() = default;

void HttpPostLoop::start(HttpRequest request, HttpTransferDone done) {
  state_->start(std::move(request), std::move(done));
}

std::size_t HttpPostLoop::in_flight() const {
  std::size_t count = state_->waiting.size() + state_->fallback.in_flight();
  for (const auto& c : state_->connections) count += c->post ? 1 : 0;
  return count;
}

void HttpPostLoop::take_answers() {
  state_->fallback.take_answers();
  if (state_->busy()) state_->look();
}

std::string HttpPostLoop::spare_body() {
  std::string body = state_->spare_bodies.take();
  return body.capacity() > 0 ? std::move(body) : state_->fallback.spare_body();
}

}  // namespace tarvexo
