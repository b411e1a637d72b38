#include "host/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "host/tls_trust.hpp"
#include "host/url.hpp"
#include "platform/descriptors.hpp"
#include "platform/readiness_set.hpp"

namespace tarvexo {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Headers that belong to the host they were sent to, besides the agent's own.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};
// Headers that describe a body, dropped when a redirect turns the request into a GET.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Length", "Content-Encoding",
                                             "Transfer-Encoding"};

// ---------------------------------------------------------------------------
// Addresses

struct Target {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string port;
};

// Any scheme reads; check_scheme words the refusal of one the client does not speak.
constexpr std::array<UrlScheme, 2> kClientSchemes{{{"https", 443}, {"http", 80}}};
constexpr UrlRules kClientUrlRules{.schemes = kClientSchemes, .other_schemes = true, .scheme_when_missing = {}};

Result<Target> parse_target(const std::string& url) {
  auto parts = read_url(url, kClientUrlRules);
  if (!parts) return fail(parts.error());
  return Target{std::move(parts->scheme), ascii_lowercase(parts->host),
                parts->port ? std::to_string(*parts->port) : std::string()};
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host == "[::1]") return true;
  in_addr v4{};
  std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<void> check_scheme(const Target& target, PlainHttp plain_http, bool redirected) {
  if (target.scheme == "https") return {};
  if (target.scheme != "http") return fail("unsupported URL scheme: " + target.scheme);
  if (redirected) return fail("redirect to a plain http:// address refused");
  bool allowed = plain_http == PlainHttp::allowed ||
                 (plain_http == PlainHttp::loopback_only && is_loopback_host(target.host));
  if (!allowed) return fail("plain http:// is not allowed to " + target.host);
  return {};
}

// ---------------------------------------------------------------------------
// Proxies from the environment

std::string first_environment_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string proxy_for(std::string_view scheme) {
  std::string proxy = scheme == "https" ? first_environment_value({"HTTPS_PROXY", "https_proxy"})
                                        : first_environment_value({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = first_environment_value({"ALL_PROXY", "all_proxy"});
  return proxy;
}

std::string hosts_without_proxy() { return first_environment_value({"NO_PROXY", "no_proxy"}); }

// Everything the proxy variables decide, as one text.
std::string proxy_environment() {
  return proxy_for("https") + "\n" + proxy_for("http") + "\n" + hosts_without_proxy();
}

// ---------------------------------------------------------------------------
// Headers

bool is_token_character(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_character(c)) return false;
  }
  return true;
}

Result<void> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return fail("invalid HTTP method");
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name)) return fail("invalid HTTP header name: " + header.name);
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid value of HTTP header " + header.name);
    }
  }
  return {};
}

bool named_in(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (equals_ignore_ascii_case(name, n)) return true;
  }
  return false;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equals_ignore_ascii_case(h.name, name)) return true;
  }
  return false;
}

void drop_headers(HttpHeaders& headers, const std::function<bool(std::string_view)>& drop) {
  std::erase_if(headers, [&](const HttpHeader& h) { return drop(h.name); });
}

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

// ---------------------------------------------------------------------------
// One exchange with one address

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

  bool is_redirect_to_follow() const {
    return following_redirects && status >= 300 && status < 400 && has_header(headers, "Location");
  }
};

// The caller's sink and source run inside libcurl's C callbacks, which no
// exception may cross.
template <class Fn>
auto guarded(Fn fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(std::string("body stream failed: ") + e.what());
  } catch (...) {
    return fail("body stream failed");
  }
}

// Hands bytes to the caller's sink; a refusal stops the transfer with its error.
bool feed_sink(Exchange& exchange, std::span<const std::uint8_t> bytes) {
  auto taken = guarded([&] { return (*exchange.sink)(bytes); });
  if (!taken) exchange.sink_error = taken.error();
  return taken.has_value();
}

// At the end of a response's headers: a sink hears of a 2xx answer before any of its
// body, so that a body which never arrives does not hide the answer.
bool tell_sink_of_answer(Exchange& exchange) {
  if (exchange.sink == nullptr || exchange.sink_told_of_answer || !is_success_status(exchange.status)) {
    return true;
  }
  exchange.sink_told_of_answer = true;
  return feed_sink(exchange, {});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  std::string_view text = trim_ascii(line);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue or a redirect): its own status and headers.
    exchange.headers.clear();
    exchange.headers_complete = false;
    auto space = line.find(' ');
    exchange.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (text.empty()) {
    exchange.headers_complete = true;
    if (!tell_sink_of_answer(exchange)) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !exchange.headers.empty()) {
    exchange.headers.back().value += " " + std::string(text);
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    exchange.headers.push_back({std::string(trim_ascii(text.substr(0, colon))),
                                std::string(trim_ascii(text.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t length = size * count;
  if (exchange.discard_body && !exchange.is_redirect_to_follow()) {
    exchange.received += length;
    if (exchange.received <= kMaxDrainedBodyBytes) return length;
    exchange.body_dropped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (length > exchange.cap - std::min(exchange.received, exchange.cap)) {
    exchange.cap_exceeded = true;
    return CURL_WRITEFUNC_ERROR;
  }
  exchange.received += length;
  if (exchange.is_redirect_to_follow()) return length;
  if (exchange.sink != nullptr && is_success_status(exchange.status)) {
    if (!feed_sink(exchange, {reinterpret_cast<const std::uint8_t*>(data), length})) return CURL_WRITEFUNC_ERROR;
    return length;
  }
  exchange.response_body.append(data, length);
  return length;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t room = size * count;
  auto read = guarded([&] {
    return exchange.source->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), room));
  });
  if (!read) {
    exchange.source_error = read.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*read, room);
}

int on_rewind(void* user, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !exchange.source->rewind) return CURL_SEEKFUNC_CANTSEEK;
  auto rewound = guarded([&] { return exchange.source->rewind(); });
  if (!rewound) {
    exchange.source_error = rewound.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

CURLcode on_tls_context(CURL*, void* context, void* user) {
  const auto& roots = *static_cast<const RootStore*>(user);
  return apply_tls_client_settings(static_cast<SSL_CTX*>(context), roots) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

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

bool method_sends_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Error transfer_error(CURLcode code, const char* detail, const Exchange& exchange, const Target& target) {
  if (exchange.cap_exceeded || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{body_cap_exceeded_message(exchange.cap), ErrorKind::body_over_cap};
  }
  if (exchange.sink_error) return *exchange.sink_error;
  if (exchange.source_error) return *exchange.source_error;
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error{"request to " + target.host + " failed: " + text};
}

}  // namespace

// ---------------------------------------------------------------------------
// The client

struct HttpClient::Impl {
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

  ~Impl() {
    for (const IdleHandle& entry : idle) curl_easy_cleanup(entry.handle);
  }

  CURL* take_handle(const std::string& proxy_settings) const {
    std::vector<CURL*> stale;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mutex);
      while (!idle.empty() && found == nullptr) {
        IdleHandle entry = idle.back();
        idle.pop_back();
        if (entry.proxy_settings == proxy_settings) {
          found = entry.handle;
        } else {
          stale.push_back(entry.handle);
        }
      }
    }
    for (CURL* handle : stale) curl_easy_cleanup(handle);
    if (found == nullptr) return curl_easy_init();
    curl_easy_reset(found);
    return found;
  }

  void give_back(CURL* handle, std::string proxy_settings) const {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back({handle, std::move(proxy_settings)});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  Result<void> configure(CURL* handle, const Hop& hop, const HttpRequest& request, Exchange& exchange,
                         HeaderList& header_list, char* error_buffer) const {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, hop.target.scheme.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connect_timeout.count()));
    if (request.stall_timeout) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    // Trust comes from the client's own root store only, so that no certificate
    // store is cached or shared between clients with different roots.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    set(CURLOPT_SSL_CTX_DATA, const_cast<RootStore*>(&roots));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    std::string proxy = proxy_for(hop.target.scheme);
    std::string no_proxy = hosts_without_proxy();
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    // libcurl's limit is signed; a larger cap is left to the body callback, which
    // counts every byte anyway. A dropped body has no cap.
    if (!exchange.discard_body && exchange.cap <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(exchange.cap));
    }

    if (hop.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (hop.with_body) {
      std::uint64_t size = request.body_source ? request.body_source->size : request.body.size();
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      if (request.body_source) {
        set(CURLOPT_READFUNCTION, &on_upload);
        set(CURLOPT_READDATA, &exchange);
        set(CURLOPT_SEEKFUNCTION, &on_rewind);
        set(CURLOPT_SEEKDATA, &exchange);
      } else {
        // Read in place (the request outlives the transfer); a short body leaves in
        // one write with the head.
        set(CURLOPT_POSTFIELDS, request.body.data());
      }
      if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
      if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    for (const HttpHeader& h : hop.headers) {
      ok = ok && header_list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // libcurl would add these by itself; the agent sends only what it means to.
    ok = ok && header_list.add("Expect:");
    if (hop.with_body && !has_header(hop.headers, "Content-Type")) ok = ok && header_list.add("Content-Type:");
    set(CURLOPT_HTTPHEADER, header_list.list);
    if (!ok) return fail("cannot set up the transfer");
    return {};
  }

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

  // The checks made before anything is sent. `target`, when given, is the request's
  // URL already parsed.
  Result<void> start_run(Run& run, const HttpRequest& request, const HttpBodySink* sink,
                         const Target* target = nullptr) const {
    if (auto checked = check_request(request); !checked) return fail(checked.error());
    auto first = target != nullptr ? Result<Target>(*target) : parse_target(request.url);
    if (!first) return fail(first.error());
    if (auto allowed = check_scheme(*first, config.plain_http, false); !allowed) return fail(allowed.error());

    const auto timeout = request.timeout.value_or(config.timeout);
    run.request = &request;
    run.sink = sink;
    run.connect_timeout = request.connect_timeout.value_or(config.connect_timeout);
    run.deadline = timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;
    // Assigned member by member, so that a run used again keeps its texts' room.
    run.hop.method = request.method;
    run.hop.url = request.url;
    run.hop.target = *first;
    run.hop.headers = request.headers;
    run.hop.with_body =
        request.body_source.has_value() || !request.body.empty() || method_sends_body(request.method);
    run.hop.timeout = std::chrono::milliseconds{0};
    run.hop.connect_timeout = std::chrono::milliseconds{0};
    run.redirects = 0;
    return {};
  }

  // Takes a handle and sets it up for the run's current hop; on success the handle is
  // the run's until `end_hop`.
  Result<void> begin_hop(Run& run) const {
    const HttpRequest& request = *run.request;
    Hop& hop = run.hop;
    if (run.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*run.deadline - Clock::now());
      if (left.count() <= 0) return fail("request to " + hop.target.host + " failed: timed out");
      hop.timeout = left;
    }
    hop.connect_timeout = run.connect_timeout;
    if (hop.timeout.count() > 0 && (hop.connect_timeout.count() == 0 || hop.connect_timeout > hop.timeout)) {
      hop.connect_timeout = hop.timeout;
    }

    run.exchange = Exchange{};
    Exchange& exchange = run.exchange;
    exchange.source = request.body_source ? &*request.body_source : nullptr;
    exchange.cap = request.max_response_bytes.value_or(config.max_response_bytes);
    exchange.following_redirects = config.follow_redirects;
    exchange.sink = run.sink;
    exchange.discard_body = request.discard_body;
    if (hop.with_body && exchange.source != nullptr && run.redirects > 0) {
      if (!exchange.source->rewind) return fail("cannot send the request body again after a redirect");
      if (auto rewound = guarded([&] { return exchange.source->rewind(); }); !rewound) {
        return fail(rewound.error());
      }
    }

    run.proxy_settings = proxy_environment();
    run.error_buffer[0] = '\0';
    const bool keep_setup = run.keeps_handle && !request.body_source;
    if (keep_setup && run.handle != nullptr && run.setup &&
        same_setup(*run.setup, hop, request, exchange, run.proxy_settings) &&
        set_request_values(run.handle, hop, request)) {
      return {};
    }
    run.setup.reset();
    CURL* handle = std::exchange(run.handle, nullptr);
    if (handle != nullptr) {
      curl_easy_reset(handle);
    } else {
      handle = take_handle(run.proxy_settings);
    }
    if (handle == nullptr) return fail("cannot start a transfer");
    run.header_list.reset();
    run.header_list.emplace();
    auto configured = configure(handle, hop, request, exchange, *run.header_list, run.error_buffer);
    if (!configured) {
      give_back(handle, std::move(run.proxy_settings));
      return fail(configured.error());
    }
    run.handle = handle;
    if (keep_setup) {
      run.setup = HandleSetup{hop.method,           hop.url,      hop.headers,           hop.with_body,
                              request.stall_timeout, exchange.cap, exchange.discard_body, run.proxy_settings};
    }
    return {};
  }

  static bool same_setup(const HandleSetup& setup, const Hop& hop, const HttpRequest& request,
                         const Exchange& exchange, const std::string& proxy_settings) {
    return setup.method == hop.method && setup.url == hop.url && setup.headers == hop.headers &&
           setup.with_body == hop.with_body && setup.stall_timeout == request.stall_timeout &&
           setup.cap == exchange.cap && setup.discard_body == exchange.discard_body &&
           setup.proxy_settings == proxy_settings;
  }

  // The options of a kept handle that belong to the request alone.
  static bool set_request_values(CURL* handle, const Hop& hop, const HttpRequest& request) {
    bool ok = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connect_timeout.count())) ==
                  CURLE_OK;
    if (ok && hop.with_body && hop.method != "HEAD") {
      ok = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
               CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
    }
    return ok;
  }

  // The handle a run kept goes back to the client.
  void release_handle(Run& run) const {
    run.setup.reset();
    if (run.handle != nullptr) give_back(std::exchange(run.handle, nullptr), std::move(run.proxy_settings));
    run.header_list.reset();
  }

  // Gives the hop's handle back and reads its outcome: the answer or the error, or
  // nothing when a redirect is to be followed (the run then holds the next hop).
  std::optional<Result<HttpResponse>> end_hop(Run& run, CURLcode code) const {
    Exchange& exchange = run.exchange;
    Hop& hop = run.hop;
    char* next_url = nullptr;
    std::string location;
    if (code == CURLE_OK && curl_easy_getinfo(run.handle, CURLINFO_REDIRECT_URL, &next_url) == CURLE_OK &&
        next_url) {
      location = next_url;
    }
    if (!run.keeps_handle) {
      give_back(std::exchange(run.handle, nullptr), std::move(run.proxy_settings));
      run.header_list.reset();
    }
    // An unwanted body that ran long was cut off on purpose: the answer is complete.
    if (exchange.body_dropped && exchange.headers_complete) code = CURLE_OK;
    if (code != CURLE_OK) return fail(transfer_error(code, run.error_buffer, exchange, hop.target));
    // A connection that ended inside the headers gave no answer, whatever its first
    // line said.
    if (!exchange.headers_complete) {
      return fail("request to " + hop.target.host + " failed: the answer ended inside its headers");
    }

    if (!exchange.is_redirect_to_follow() || location.empty()) {
      return HttpResponse{exchange.status, std::move(exchange.headers), std::move(exchange.response_body),
                          hop.url};
    }
    if (run.redirects + 1 > kMaxRedirects) return fail("too many redirects");
    auto next = parse_target(location);
    if (!next) return fail("invalid redirect address");
    if (auto allowed = check_scheme(*next, config.plain_http, true); !allowed) return fail(allowed.error());
    follow(hop, exchange.status, location, *next);
    ++run.redirects;
    return std::nullopt;
  }

  Result<HttpResponse> perform(const HttpRequest& request, const HttpBodySink* sink) const {
    Run run;
    if (auto started = start_run(run, request, sink); !started) return fail(started.error());
    for (;;) {
      if (auto begun = begin_hop(run); !begun) return fail(begun.error());
      if (auto done = end_hop(run, curl_easy_perform(run.handle))) return std::move(*done);
    }
  }

  // The next hop after a redirect: the agent's headers and credentials stay behind
  // when the origin changes, and 301/302/303 turn a request with a body into a GET.
  static void follow(Hop& hop, int status, const std::string& location, const Target& next) {
    if (!same_origin(hop.target, next)) {
      drop_headers(hop.headers, [](std::string_view name) {
        return starts_with_ignore_ascii_case(name, kAgentHeaderPrefix) || named_in(name, kCredentialHeaders);
      });
    }
    bool to_get = status == 303 ? hop.method != "HEAD" : (status == 301 || status == 302) && hop.method == "POST";
    if (to_get) {
      hop.method = "GET";
      hop.with_body = false;
      drop_headers(hop.headers, [](std::string_view name) { return named_in(name, kBodyHeaders); });
    }
    hop.url = location;
    hop.target = next;
  }
};

std::string body_cap_exceeded_message(std::uint64_t cap) {
  return "response body exceeds " + std::to_string(cap) + " bytes";
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;


Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return impl_->perform(request, nullptr); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBodySink& sink) const {
  return impl_->perform(request, &sink);
}

namespace {

constexpr std::string_view kUnknownStatus = "<unknown status code>";

struct StatusPhrase {
  int code;
  std::string_view phrase;
};

// The standard reason phrases.
constexpr std::array kStatusPhrases{
    StatusPhrase{100, "Continue"},
    StatusPhrase{101, "Switching Protocols"},
    StatusPhrase{102, "Processing"},
    StatusPhrase{103, "Early Hints"},
    StatusPhrase{200, "OK"},
    StatusPhrase{201, "Created"},
    StatusPhrase{202, "Accepted"},
    StatusPhrase{203, "Non-Authoritative Information"},
    StatusPhrase{204, "No Content"},
    StatusPhrase{205, "Reset Content"},
    StatusPhrase{206, "Partial Content"},
    StatusPhrase{207, "Multi-Status"},
    StatusPhrase{208, "Already Reported"},
    StatusPhrase{226, "IM Used"},
    StatusPhrase{300, "Multiple Choices"},
    StatusPhrase{301, "Moved Permanently"},
    StatusPhrase{302, "Found"},
    StatusPhrase{303, "See Other"},
    StatusPhrase{304, "Not Modified"},
    StatusPhrase{305, "Use Proxy"},
    StatusPhrase{307, "Temporary Redirect"},
    StatusPhrase{308, "Permanent Redirect"},
    StatusPhrase{400, "Bad Request"},
    StatusPhrase{401, "Unauthorized"},
    StatusPhrase{402, "Payment Required"},
    StatusPhrase{403, "Forbidden"},
    StatusPhrase{404, "Not Found"},
    StatusPhrase{405, "Method Not Allowed"},
    StatusPhrase{406, "Not Acceptable"},
    StatusPhrase{407, "Proxy Authentication Required"},
    StatusPhrase{408, "Request Timeout"},
    StatusPhrase{409, "Conflict"},
    StatusPhrase{410, "Gone"},
    StatusPhrase{411, "Length Required"},
    StatusPhrase{412, "Precondition Failed"},
    StatusPhrase{413, "Payload Too Large"},
    StatusPhrase{414, "URI Too Long"},
    StatusPhrase{415, "Unsupported Media Type"},
    StatusPhrase{416, "Range Not Satisfiable"},
    StatusPhrase{417, "Expectation Failed"},
    StatusPhrase{418, "I'm a teapot"},
    StatusPhrase{421, "Misdirected Request"},
    StatusPhrase{422, "Unprocessable Entity"},
    StatusPhrase{423, "Locked"},
    StatusPhrase{424, "Failed Dependency"},
    StatusPhrase{425, "Too Early"},
    StatusPhrase{426, "Upgrade Required"},
    StatusPhrase{428, "Precondition Required"},
    StatusPhrase{429, "Too Many Requests"},
    StatusPhrase{431, "Request Header Fields Too Large"},
    StatusPhrase{451, "Unavailable For Legal Reasons"},
    StatusPhrase{500, "Internal Server Error"},
    StatusPhrase{501, "Not Implemented"},
    StatusPhrase{502, "Bad Gateway"},
    StatusPhrase{503, "Service Unavailable"},
    StatusPhrase{504, "Gateway Timeout"},
    StatusPhrase{505, "HTTP Version Not Supported"},
    StatusPhrase{506, "Variant Also Negotiates"},
    StatusPhrase{507, "Insufficient Storage"},
    StatusPhrase{508, "Loop Detected"},
    StatusPhrase{510, "Not Extended"},
    StatusPhrase{511, "Network Authentication Required"},
};

}  // namespace

std::string status_with_reason(int status) {
  auto row = std::ranges::find(kStatusPhrases, status, &StatusPhrase::code);
  return std::to_string(status) + " " +
         std::string(row == kStatusPhrases.end() ? kUnknownStatus : row->phrase);
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equals_ignore_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

Result<SharedHttpClient> make_http_client(HttpClientConfig config) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return fail(std::string("http client: ") + curl_easy_strerror(initialised));
  auto roots = build_root_store(config.extra_root_certificates);
  if (!roots) return fail("http client: " + roots.error().message);
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->config = std::move(config);
  impl->roots = std::move(*roots);
  return std::make_shared<const HttpClient>(std::move(impl));
}

boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request) {
  auto transfer = [client = std::move(client), request = std::move(request)] { return client->send(request); };
  co_return co_await run_blocking(std::move(transfer));
}

boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request,
                                                        HttpBodySink sink) {
  auto transfer = [client = std::move(client), request = std::move(request), sink = std::move(sink)] {
    return client->send(request, sink);
  };
  co_return co_await run_blocking(std::move(transfer));
}

HttpBodySource body_source_from_fd(int fd, std::uint64_t size) {
  auto offset = std::make_shared<std::uint64_t>(0);
  HttpBodySource source;
  source.size = size;
  source.read = [fd, size, offset](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    std::uint64_t left = size - std::min(*offset, size);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (want == 0) return std::size_t{0};
    while (true) {
      ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(*offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      if (n == 0) return fail("file ended before its announced size");
      *offset += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
  source.rewind = [offset]() -> Result<void> {
    *offset = 0;
    return {};
  };
  return source;
}

HttpBodySink body_sink_to_fd(int fd) {
  return [fd](std::span<const std::uint8_t> bytes) { return write_all(fd, as_text(bytes)); };
}


// ---------------------------------------------------------------------------
// The transfer loop

namespace {

// Connections a transfer loop keeps open for reuse; senders with many posts out at
// once need one each.
constexpr std::size_t kMaxLoopConnections = 64;
// Spare body texts kept for reuse, enough for every connection's next request, up to
// a total room; larger ones are let go.
constexpr std::size_t kMaxSpareBodies = kMaxLoopConnections;
constexpr std::size_t kMaxSpareBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxSpareBodiesBytes = 4 * 1024 * 1024;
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
    HttpClient::Impl::Run run;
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

  const HttpClient::Impl& impl() const { return client->impl(); }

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
    std::string body = std::move(transfer->request.body);
    if (body.capacity() <= kMaxSpareBodyBytes && spare_bodies.size() < kMaxSpareBodies &&
        spare_bytes + body.capacity() <= kMaxSpareBodiesBytes) {
      body.clear();
      spare_bytes += body.capacity();
      spare_bodies.push_back(std::move(body));
    }
    // The answers that end in one turn are handed out by one handler: a sender with
    // many posts out is not woken once for each.
    if (!deliveries) {
      deliveries = std::make_shared<Deliveries>();
      asio::post(executor, [weak = weak_from_this(), batch = deliveries] {
        if (auto state = weak.lock(); state && state->deliveries == batch) state->deliveries.reset();
        for (auto& [done, outcome] : batch->items) done(std::move(outcome));
      });
    }
    deliveries->items.emplace_back(std::move(transfer->done), std::move(outcome));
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
  // Answers of this turn, handed out together by one posted handler.
  struct Deliveries {
    std::vector<std::pair<HttpTransferDone, Result<HttpResponse>>> items;
  };
  std::shared_ptr<Deliveries> deliveries;
  std::vector<std::string> spare_bodies;
  std::size_t spare_bytes = 0;  // the room of the spare bodies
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

std::string HttpTransferLoop::spare_body() {
  if (state_->spare_bodies.empty()) return {};
  std::string body = std::move(state_->spare_bodies.back());
  state_->spare_bodies.pop_back();
  state_->spare_bytes -= body.capacity();
  return body;
}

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
