#include "collectors/syslog/syslog_ingest.hpp"

#include <boost/beast/http/status.hpp>

#include "foundation/runtime.hpp"

namespace tarvexo::collectors::syslog {
namespace asio = boost::asio;

SharedHttpClient make_syslog_http_client(std::vector<Bytes> extra_root_certificates) {
  HttpClientConfig config;
  config.timeout = kSyslogPostTimeout;
  config.extra_root_certificates = std::move(extra_root_certificates);
  config.plain_http = PlainHttp::loopback_only;
  if (auto client = make_http_client(std::move(config))) return *client;
  HttpClientConfig fallback;
  fallback.plain_http = PlainHttp::loopback_only;
  auto client = make_http_client(std::move(fallback));
  return client ? *client : nullptr;
}

asio::awaitable<Result<void>> post_syslog_batch(SharedHttpClient client, std::string url, const SyslogItems& batch,
                                                std::optional<std::string> device_id,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (batch.empty()) co_return Result<void>{};
  if (!client) co_return fail("http error: no client");
  // The body is written on the blocking pool with the transfer: at line rate writing
  // it is real work, and the collector's thread has lines to take meanwhile.
  auto transfer = [client = std::move(client), url = std::move(url), &batch, device_id = std::move(device_id), limit] {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = syslog_batch_body(batch, device_id);
    request.timeout = limit;
    request.discard_body = true;
    return client->send(request);
  };
  auto response = co_await run_blocking_to_end(std::move(transfer));
  if (!response) co_return fail("http error: " + response.error().message);
  if (!is_success_status(response->status)) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
    std::string text = "http status ";
    text += std::to_string(response->status);
    if (!reason.empty()) text.append(" ").append(reason.data(), reason.size());
    co_return fail(std::move(text));
  }
  co_return Result<void>{};
}

}  // namespace tarvexo::collectors::syslog
