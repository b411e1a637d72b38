#pragma once
// The insides of the HTTP client that its blocking send and the transfer loop share:
// one request from its first hop to its answer, kept to the same rules on both paths,
// and the handles the client keeps for reuse. Only the client and the transfer loop
// include it.

#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <curl/curl.h>

#include "foundation/result.hpp"
#include "foundation/unique_function.hpp"
#include "host/http_types.hpp"
#include "host/tls_trust.hpp"

namespace tarvexo {
namespace http_detail {

struct Target {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string port;
};

// The scheme, host and port of a URL; any scheme reads (the client refuses the ones
// it does not speak when it checks a hop).
Result<Target> parse_target(const std::string& url);

// A URL read by the client's rules, and what a request to it writes itself.
struct RequestAddress {
  Target target;
  std::string path;         // with its query, as the request line names it
  std::string host_header;  // the host, and the port when it is not the scheme's own
  bool has_user_info = false;
};
Result<RequestAddress> read_request_address(const std::string& url);

// What the proxy variables decide: the proxy for each scheme, and the hosts that go
// without one.
struct ProxySettings {
  std::string https;
  std::string http;
  std::string no_proxy;
  bool operator==(const ProxySettings&) const = default;
};
ProxySettings read_proxy_settings();
// The same, as one text.
std::string proxy_environment();

// "request to {host} failed: {detail}".
Error request_failed(const Target& target, std::string_view detail);

// The outcomes that end in one turn of a loop's executor, handed out by one handler
// deferred to the end of the turn, on the same thread: a sender with many requests
// out is not woken once for each, nor the other worker for any. An outcome
// added while that handler runs goes out with the next one. The handler holds its
// outcomes, so they are handed out even after the loop is gone.
class AnswerHandOut {
 public:
  using Done = UniqueFunction<void(Result<HttpResponse>)>;
  explicit AnswerHandOut(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void add(Done done, Result<HttpResponse> outcome);

 private:
  struct Batch;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Batch> open_;  // taking outcomes until its handler runs
};

// Emptied body texts kept for later requests' bodies, so that senders do not allocate
// one per request: up to a count, each up to a room and all up to a total room.
struct SpareBodies {
  static constexpr std::size_t kMaxBodies = 64;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::size_t kMaxTotalBytes = 4 * 1024 * 1024;

  std::vector<std::string> texts;
  std::size_t bytes = 0;  // their room

  void keep(std::string body);
  // A cleared text, with room when one is kept.
  std::string take();
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// One exchange with one address.
struct Exchange {
  // Upload of a body read in pieces (a text body is sent in place)
  const HttpBodySource* source = nullptr;
  std::optional<Error> source_error;
  // Download
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool cap_exceeded = false;
  bool following_redirects = false;
  const HttpBodySink* sink = nullptr;
  bool sink_told_of_answer = false;
  std::optional<Error> sink_error;
  bool discard_body = false;
  bool body_dropped = false;  // the connection was given up after the headers
  bool headers_complete = false;
  int status = 0;
  HttpHeaders headers;
  std::string response_body;

  bool is_redirect_to_follow() const;
};

// What one hop of a request sends.
struct Hop {
  std::string method;
  std::string url;
  Target target;
  HttpHeaders headers;
  bool with_body = false;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
};

}  // namespace http_detail

struct HttpClientCore {
  using Clock = std::chrono::steady_clock;
  using Exchange = http_detail::Exchange;
  using HeaderList = http_detail::HeaderList;
  using Hop = http_detail::Hop;
  using Target = http_detail::Target;

  // A handle keeps its connections; it is reused only under the proxy settings it
  // last ran with, since libcurl may otherwise reuse a direct connection after a
  // proxy was set.
  struct IdleHandle {
    CURL* handle;
    std::string proxy_settings;
  };

  HttpClientConfig config;
  RootStore roots;
  mutable std::mutex mutex;
  mutable std::vector<IdleHandle> idle;

  ~HttpClientCore();
  CURL* take_handle(const std::string& proxy_settings) const;
  void give_back(CURL* handle, std::string proxy_settings) const;
  Result<void> configure(CURL* handle, const Hop& hop, const HttpRequest& request, Exchange& exchange,
                         HeaderList& header_list, char* error_buffer) const;

  // What a kept handle was last set up for: the options that differ from request to
  // request of one sender are left out (time-outs, the body's place and size).
  struct HandleSetup {
    std::string method;
    std::string url;
    HttpHeaders headers;
    bool with_body = false;
    std::optional<std::chrono::seconds> stall_timeout;
    std::uint64_t cap = 0;
    bool discard_body = false;
    std::string proxy_settings;
  };

  // One request from its first hop to its answer. The blocking send and the event
  // loop's transfers share it, so that both keep the same rules; it stays in place
  // while a hop runs, as libcurl holds pointers into it.
  struct Run {
    const HttpRequest* request = nullptr;
    const HttpBodySink* sink = nullptr;
    std::optional<Clock::time_point> deadline;
    std::chrono::milliseconds connect_timeout{0};
    Hop hop;
    int redirects = 0;
    Exchange exchange;
    std::optional<HeaderList> header_list;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* handle = nullptr;
    std::string proxy_settings;
    // A run that keeps its handle between requests (the transfer loop's runs, each
    // reused for request after request) holds it after the hop; a hop that asks for
    // the same setup again then sets only its own values. libcurl keeps a handle's
    // options until it is reset, and a reset and some forty options a request cost
    // senders that post thousands of times a second more than their posts.
    bool keeps_handle = false;
    std::optional<HandleSetup> setup;
  };

  // The checks of a request made before anything is sent, its URL already parsed.
  Result<void> check_first_hop(const HttpRequest& request, const Target& target) const;

  // The checks made before anything is sent. `target`, when given, is the request's
  // URL already parsed.
  Result<void> start_run(Run& run, const HttpRequest& request, const HttpBodySink* sink,
                         const Target* target = nullptr) const;

  // Takes a handle and sets it up for the run's current hop; on success the handle is
  // the run's until `end_hop`.
  Result<void> begin_hop(Run& run) const;

  static bool same_setup(const HandleSetup& setup, const Hop& hop, const HttpRequest& request,
                         const Exchange& exchange, const std::string& proxy_settings);

  // The options of a kept handle that belong to the request alone.
  static bool set_request_values(CURL* handle, const Hop& hop, const HttpRequest& request);

  // The handle a run kept goes back to the client.
  void release_handle(Run& run) const;

  // Gives the hop's handle back and reads its outcome: the answer or the error, or
  // nothing when a redirect is to be followed (the run then holds the next hop).
  std::optional<Result<HttpResponse>> end_hop(Run& run, CURLcode code) const;

  Result<HttpResponse> perform(const HttpRequest& request, const HttpBodySink* sink) const;

  // The next hop after a redirect: the agent's headers and credentials stay behind
  // when the origin changes, and 301/302/303 turn a request with a body into a GET.
  static void follow(Hop& hop, int status, const std::string& location, const Target& next);
};

}  // namespace tarvexo
