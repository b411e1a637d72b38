#include "host/http_client_core.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <boost/asio/defer.hpp>
#include <curl/curl.h>

#include "foundation/text.hpp"
#include "host/tls_trust.hpp"
#include "host/url.hpp"

namespace tarvexo {
namespace {
using http_detail::Exchange;
using http_detail::HeaderList;
using http_detail::Hop;
using http_detail::Target;
using http_detail::parse_target;
using http_detail::proxy_environment;
using Clock = std::chrono::steady_clock;

// Headers that belong to the host they were sent to, besides the agent's own.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};
// Headers that describe a body, dropped when a redirect turns the request into a GET.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Length", "Content-Encoding",
                                             "Transfer-Encoding"};

// ---------------------------------------------------------------------------
// Addresses

// Any scheme reads; check_scheme words the refusal of one the client does not speak.
constexpr std::array<UrlScheme, 2> kClientSchemes{{{"https", 443}, {"http", 80}}};
constexpr UrlRules kClientUrlRules{.schemes = kClientSchemes, .other_schemes = true, .scheme_when_missing = {}};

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

// ---------------------------------------------------------------------------
// One exchange with one address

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

bool method_sends_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Error transfer_error(CURLcode code, const char* detail, const Exchange& exchange, const Target& target) {
  if (exchange.cap_exceeded || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{body_cap_exceeded_message(exchange.cap), ErrorKind::body_over_cap};
  }
  if (exchange.sink_error) return *exchange.sink_error;
  if (exchange.source_error) return *exchange.source_error;
  return http_detail::request_failed(target, detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

}  // namespace

namespace http_detail {

namespace {
Target target_of(const UrlParts& parts) {
  return Target{parts.scheme, ascii_lowercase(parts.host), parts.port ? std::to_string(*parts.port) : std::string()};
}
}  // namespace

Result<Target> parse_target(const std::string& url) {
  auto parts = read_url(url, kClientUrlRules);
  if (!parts) return fail(parts.error());
  return target_of(*parts);
}

Result<RequestAddress> read_request_address(const std::string& url) {
  auto parts = read_url(url, kClientUrlRules);
  if (!parts) return fail(parts.error());
  RequestAddress address{.target = target_of(*parts), .path = parts->path, .host_header = parts->host,
                         .has_user_info = parts->has_user_info};
  if (parts->query) address.path += "?" + *parts->query;
  const auto scheme = std::ranges::find(kClientSchemes, parts->scheme, &UrlScheme::name);
  const bool own_port = scheme != kClientSchemes.end() && parts->port == scheme->default_port;
  if (parts->port && !own_port) address.host_header += ":" + std::to_string(*parts->port);
  return address;
}

ProxySettings read_proxy_settings() { return {proxy_for("https"), proxy_for("http"), hosts_without_proxy()}; }

// Everything the proxy variables decide, as one text.
std::string proxy_environment() {
  const ProxySettings settings = read_proxy_settings();
  return settings.https + "\n" + settings.http + "\n" + settings.no_proxy;
}

Error request_failed(const Target& target, std::string_view detail) {
  return Error{"request to " + target.host + " failed: " + std::string(detail)};
}

struct AnswerHandOut::Batch {
  std::vector<std::pair<Done, Result<HttpResponse>>> items;
  bool handed = false;
};

void AnswerHandOut::add(Done done, Result<HttpResponse> outcome) {
  if (!open_ || open_->handed) {
    open_ = std::make_shared<Batch>();
    boost::asio::defer(executor_, [batch = open_] {
      batch->handed = true;
      for (auto& [done, outcome] : batch->items) done(std::move(outcome));
    });
  }
  open_->items.emplace_back(std::move(done), std::move(outcome));
}

void SpareBodies::keep(std::string body) {
  if (body.capacity() > kMaxBodyBytes || texts.size() >= kMaxBodies || bytes + body.capacity() > kMaxTotalBytes) {
    return;
  }
  body.clear();
  bytes += body.capacity();
  texts.push_back(std::move(body));
}

std::string SpareBodies::take() {
  if (texts.empty()) return {};
  std::string body = std::move(texts.back());
  texts.pop_back();
  bytes -= body.capacity();
  return body;
}

bool Exchange::is_redirect_to_follow() const {
  return following_redirects && status >= 300 && status < 400 && has_header(headers, "Location");
}

}  // namespace http_detail

// ---------------------------------------------------------------------------
// The client

HttpClientCore::~HttpClientCore() {
  for (const IdleHandle& entry : idle) curl_easy_cleanup(entry.handle);
}

CURL* HttpClientCore::take_handle(const std::string& proxy_settings) const {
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

void HttpClientCore::give_back(CURL* handle, std::string proxy_settings) const {
  {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back({handle, std::move(proxy_settings)});
      return;
    }
  }
  curl_easy_cleanup(handle);
}

Result<void> HttpClientCore::configure(CURL* handle, const Hop& hop, const HttpRequest& request, Exchange& exchange,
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

Result<void> HttpClientCore::check_first_hop(const HttpRequest& request, const Target& target) const {
  if (auto checked = check_request(request); !checked) return fail(checked.error());
  return check_scheme(target, config.plain_http, false);
}

Result<void> HttpClientCore::start_run(Run& run, const HttpRequest& request, const HttpBodySink* sink,
                                         const Target* target) const {
  auto first = target != nullptr ? Result<Target>(*target) : parse_target(request.url);
  if (!first) return fail(first.error());
  if (auto checked = check_first_hop(request, *first); !checked) return fail(checked.error());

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

Result<void> HttpClientCore::begin_hop(Run& run) const {
  const HttpRequest& request = *run.request;
  Hop& hop = run.hop;
  if (run.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*run.deadline - Clock::now());
    if (left.count() <= 0) return fail(http_detail::request_failed(hop.target, "timed out"));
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

bool HttpClientCore::same_setup(const HandleSetup& setup, const Hop& hop, const HttpRequest& request,
                                  const Exchange& exchange, const std::string& proxy_settings) {
  return setup.method == hop.method && setup.url == hop.url && setup.headers == hop.headers &&
         setup.with_body == hop.with_body && setup.stall_timeout == request.stall_timeout &&
         setup.cap == exchange.cap && setup.discard_body == exchange.discard_body &&
         setup.proxy_settings == proxy_settings;
}

bool HttpClientCore::set_request_values(CURL* handle, const Hop& hop, const HttpRequest& request) {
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

void HttpClientCore::release_handle(Run& run) const {
  run.setup.reset();
  if (run.handle != nullptr) give_back(std::exchange(run.handle, nullptr), std::move(run.proxy_settings));
  run.header_list.reset();
}

std::optional<Result<HttpResponse>> HttpClientCore::end_hop(Run& run, CURLcode code) const {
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
    return fail(http_detail::request_failed(hop.target, "the answer ended inside its headers"));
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

Result<HttpResponse> HttpClientCore::perform(const HttpRequest& request, const HttpBodySink* sink) const {
  Run run;
  if (auto started = start_run(run, request, sink); !started) return fail(started.error());
  for (;;) {
    if (auto begun = begin_hop(run); !begun) return fail(begun.error());
    if (auto done = end_hop(run, curl_easy_perform(run.handle))) return std::move(*done);
  }
}

void HttpClientCore::follow(Hop& hop, int status, const std::string& location, const Target& next) {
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

}  // namespace tarvexo
