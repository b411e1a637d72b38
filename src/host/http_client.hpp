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

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "host/http_types.hpp"

namespace tarvexo {

class HttpPostLoop;
class HttpTransferLoop;
struct HttpClientCore;

class HttpClient {
 public:
  explicit HttpClient(std::unique_ptr<HttpClientCore> core);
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
  friend class HttpPostLoop;
  friend class HttpTransferLoop;
  const HttpClientCore& core() const { return *core_; }

  std::unique_ptr<HttpClientCore> core_;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

// Builds a client; its errors begin with "http client".
Result<SharedHttpClient> make_http_client(HttpClientConfig config);

// `send` on the blocking pool of the calling coroutine's runtime.
boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request);
boost::asio::awaitable<Result<HttpResponse>> async_send(SharedHttpClient client, HttpRequest request,
                                                        HttpBodySink sink);

}  // namespace tarvexo
