#include "host/http_client.hpp"

#include <curl/curl.h>

#include "foundation/runtime.hpp"
#include "host/http_client_core.hpp"

namespace tarvexo {

HttpClient::HttpClient(std::unique_ptr<HttpClientCore> core) : core_(std::move(core)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return core_->perform(request, nullptr); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBodySink& sink) const {
  return core_->perform(request, &sink);
}

Result<SharedHttpClient> make_http_client(HttpClientConfig config) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return fail(std::string("http client: ") + curl_easy_strerror(initialised));
  auto roots = build_root_store(config.extra_root_certificates);
  if (!roots) return fail("http client: " + roots.error().message);
  auto core = std::make_unique<HttpClientCore>();
  core->config = std::move(config);
  core->roots = std::move(*roots);
  return std::make_shared<const HttpClient>(std::move(core));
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

}  // namespace tarvexo
