#pragma once
// The agent's one HTTPS client (libcurl with OpenSSL): portal requests, file
// transfers, package and update downloads and ingest posts all go through it.
//
// - Trust: the system trust store plus the client's extra root certificates
//   (usually `extra_ca_certificates`); TLS settings as in tls_trust.hpp.
// - HTTP/1.1; the time-outs the client or the request sets.
// - Proxies from HTTPS_PROXY, HTTP_PROXY and ALL_PROXY (upper case first, then
//   lower case), with NO_PROXY / no_proxy naming the hosts that go direct.
// - Redirects are followed only to https://, and the agent's own X-Tarvexo-*
//   headers (and Authorization and Cookie) never go to another host.
// - Every response body has a cap; past it the transfer stops with an error.
// - Plain http:// only where the client allows it (loopback ingest URLs, tests).
//
// Usage from a coroutine (the transfer runs on the blocking pool):
//
//   HttpClientConfig config;
//   config.timeout = std::chrono::seconds(20);
//   config.extra_root_certificates = extra_ca_certificates(read_setting);
//   Result<SharedHttpClient> client = make_http_client(std::move(config));
//   if (!client) return fail(client.error());   // "http client: ..."
//
//   HttpRequest request;
//   request.method = "POST";
//   request.url = portal_base + "/api/v1/enroll";
//   request.headers = {{"Content-Type", "application/json"}, {"X-Tarvexo-Body-Sha256", hash}};
//   request.body = body_text;
//   Result<HttpResponse> response = co_await async_send(*client, std::move(request));
//
// (Build the request as a named variable: see the note on GCC 12 in runtime.hpp.)
//   if (response && response->status == 200) ... response->body ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/encoding.hpp"
#include "foundation/result.hpp"
#include "foundation/unique_function.hpp"

namespace tarvexo {

// The cap of a response body when neither the client nor the request sets one.
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 32 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;
// Headers of the agent's own protocol; they stay with the host they were meant for.
inline constexpr std::string_view kAgentHeaderPrefix = "X-Tarvexo-";
// Idle transfer handles kept per client, so that connections are reused.
inline constexpr std::size_t kMaxIdleHandles = 32;
// How much of an unwanted body is read and dropped so that the connection can serve
// the next request; past this the connection is dropped instead.
inline constexpr std::uint64_t kMaxDrainedBodyBytes = 64 * 1024;

enum class PlainHttp {
  refused,        // https:// only
  loopback_only,  // http:// to 127.0.0.0/8, ::1 and localhost as well
  allowed,        // http:// to any host
};

struct HttpHeader {
  std::string name{};
  std::string value{};
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of the header, matched in any letter case; null when absent.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// The message of a response whose body (stated or received) is larger than `cap`;
// the error is of kind ErrorKind::body_over_cap.
std::string body_cap_exceeded_message(std::uint64_t cap);

// A 2xx answer.
constexpr bool is_success_status(int status) { return status >= 200 && status < 300; }

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string status_with_reason(int status);

// A request body read in pieces (a file upload). `read` fills the buffer and answers
// how many bytes it wrote, 0 at the end; it must give exactly `size` bytes in all.
// `rewind` starts it again from the beginning, needed when a connection is retried
// or a 307/308 redirect resends the body; without it such a resend fails.
struct HttpBodySource {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)> read{};
  std::function<Result<void>()> rewind{};
};

// Receives the body of a successful (2xx) response piece by piece; an error stops
// the transfer with that error. It is first called with no bytes as soon as the
// response's headers are in, so that it learns of the 2xx answer even when the body
// then fails to arrive (a time-out, a connection cut).
using HttpBodySink = std::function<Result<void>(std::span<const std::uint8_t> bytes)>;

struct HttpClientConfig {
  // The whole request, the body included; 0 means no limit.
  std::chrono::milliseconds timeout{0};
  // Establishing the connection; 0 means libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // DER certificates trusted beside the system trust store.
  std::vector<Bytes> extra_root_certificates{};
  bool follow_redirects = true;
  PlainHttp plain_http = PlainHttp::refused;
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order.
  HttpHeaders headers{};
  std::string body{};
  // When set, the body is read from it instead of `body`.
  std::optional<HttpBodySource> body_source{};
  // Override the client's settings for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::uint64_t> max_response_bytes{};
  // The caller wants only the status: the body is dropped unread, whatever its size
  // (no cap applies), and the answer is complete once its headers are in.
  bool discard_body = false;
  // Ends the transfer when no byte has moved for this long (whole seconds), for
  // long downloads that an overall time-out would cut.
  std::optional<std::chrono::seconds> stall_timeout{};
};

struct HttpResponse {
  int status = 0;
  // The headers of the final response, in order.
  HttpHeaders headers{};
  // The body; empty when a sink took it.
  std::string body{};
  // The address that answered, after redirects.
  std::string url{};

  // The first value of the header, matched in any letter case.
  const std::string* header(std::string_view name) const;
};

class HttpTransferLoop;

class HttpClient {
 public:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking. Transport failures, refused addresses and redirects, an exceeded body
  // cap, time-outs and an answer whose headers never ended are errors; any HTTP
  // status is a response.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same, with the body of a 2xx response handed to `sink` instead of kept.
  Result<HttpResponse> send(const HttpRequest& request, const HttpBodySink& sink) const;

 private:
  friend class HttpTransferLoop;
  const Impl& impl() const { return *impl_; }

  std::unique_ptr<Impl> impl_;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

// Builds a client; its errors begin with "http client".
Result<SharedHttpClient> make_http_client(HttpClientConfig config);

// `send` on the blocking pool of the calling coroutine's runtime.
boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request);
boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request,
                                                        HttpBodySink sink);

// Transfers of one client driven by the event loop itself (libcurl's multi
// interface on the executor's reactor): no thread is handed a request, and requests
// to the same host share kept-alive connections. Every rule of the client applies
// as in `send`; for senders that post many times a second.
//
// Everything is done on `executor`, which must be a strand (or a context run by one
// thread): requests are started, and their answers delivered, there alone. The loop
// is destroyed there too; transfers still running then end with
// kHttpTransferLoopStopped, and an answer that came in before is still delivered.
inline constexpr std::string_view kHttpTransferLoopStopped = "the transfer loop stopped";

using HttpTransferDone = UniqueFunction<void(Result<HttpResponse>)>;

class HttpTransferLoop {
 public:
  HttpTransferLoop(SharedHttpClient client, boost::asio::any_io_executor executor);
  ~HttpTransferLoop();
  HttpTransferLoop(const HttpTransferLoop&) = delete;
  HttpTransferLoop& operator=(const HttpTransferLoop&) = delete;

  // Starts the request; `done` is posted to the executor with its outcome, exactly
  // once, never from within this call. Sinks and body sources are not taken here.
  void start(HttpRequest request, HttpTransferDone done);

  // Requests started whose answer has not been posted yet.
  std::size_t in_flight() const;

  // While requests run, answers are looked for once every `pause`, all that came in
  // at once, rather than as each comes: for senders with many posts out that would
  // otherwise be woken for each answer. Each answer comes later by up to the pause;
  // 0 (the default) takes each at once.
  void set_answer_pause(std::chrono::microseconds pause);
  // Takes the answers that have come in now rather than at the next look: a sender
  // about to start more requests hands those out first, and their connections serve
  // the new ones rather than new connections.
  void take_answers();

  // A cleared text with the room of an earlier request's body, for the next body, so
  // that senders do not allocate one per request.
  std::string spare_body();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `start`, awaited from a coroutine on the loop's executor.
boost::asio::awaitable<Result<HttpResponse>> async_send(HttpTransferLoop& loop, HttpRequest request);

// A body read from an open file from offset 0 with pread, `size` bytes; rewindable.
// The descriptor must stay open for the transfer.
HttpBodySource body_source_from_fd(int fd, std::uint64_t size);
// A sink that writes every piece to an open file.
HttpBodySink body_sink_to_fd(int fd);

}  // namespace tarvexo
