#include "collectors/syslog/syslog_ingest.hpp"

#include <boost/beast/http/status.hpp>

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

namespace {

// The request of one batch; its body reuses the room of an earlier one.
HttpRequest syslog_batch_request(HttpTransferLoop& loop, const std::string& url, const SyslogItems& batch,
                                 const std::optional<std::string>& device_id,
                                 std::optional<std::chrono::milliseconds> limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loop.spare_body();
  append_syslog_batch_body(request.body, batch, device_id);
  request.timeout = limit;
  request.discard_body = true;
  return request;
}

Result<void> syslog_post_outcome(const Result<HttpResponse>& response) {
  if (!response) return fail("http error: " + response.error().message);
  if (!is_success_status(response->status)) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
    std::string text = "http status ";
    text += std::to_string(response->status);
    if (!reason.empty()) text.append(" ").append(reason.data(), reason.size());
    return fail(std::move(text));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> post_syslog_batch(HttpTransferLoop* loop, std::string url, const SyslogItems& batch,
                                                std::optional<std::string> device_id,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (batch.empty()) co_return Result<void>{};
  if (loop == nullptr) co_return fail("http error: no client");
  HttpRequest request = syslog_batch_request(*loop, url, batch, device_id, limit);
  auto response = co_await async_send(*loop, std::move(request));
  co_return syslog_post_outcome(response);
}

asio::awaitable<void> post_syslog_lane(HttpTransferLoop* loop, std::string url, std::shared_ptr<SyslogPostLane> lane,
                                       std::optional<std::string> device_id) {
  for (const SyslogItems* batch = &lane->current(); batch != nullptr;) {
    Result<void> outcome{};
    if (loop == nullptr) {
      outcome = fail("http error: no client");
    } else if (!batch->empty()) {
      HttpRequest request = syslog_batch_request(*loop, url, *batch, device_id, std::nullopt);
      auto response = co_await async_send(*loop, std::move(request));
      outcome = syslog_post_outcome(response);
    }
    batch = lane->settle(std::move(outcome));
  }
}

}  // namespace tarvexo::collectors::syslog
