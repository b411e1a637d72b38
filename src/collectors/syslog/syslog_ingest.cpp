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

namespace {

// One POST, on the calling thread.
Result<void> send_syslog_batch(const HttpClient& client, const std::string& url, const SyslogItems& batch,
                               const std::optional<std::string>& device_id,
                               std::optional<std::chrono::milliseconds> limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = syslog_batch_body(batch, device_id);
  request.timeout = limit;
  request.discard_body = true;
  auto response = client.send(request);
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

asio::awaitable<Result<void>> post_syslog_batch(SharedHttpClient client, std::string url, const SyslogItems& batch,
                                                std::optional<std::string> device_id,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (batch.empty()) co_return Result<void>{};
  if (!client) co_return fail("http error: no client");
  // The body is written on the blocking pool with the transfer: at line rate writing
  // it is real work, and the collector's thread has lines to take meanwhile.
  auto transfer = [client = std::move(client), url = std::move(url), &batch, device_id = std::move(device_id), limit] {
    return send_syslog_batch(*client, url, batch, device_id, limit);
  };
  co_return co_await run_blocking_to_end(std::move(transfer));
}

asio::awaitable<void> post_syslog_lane(SharedHttpClient client, std::string url, std::shared_ptr<SyslogPostLane> lane,
                                       std::optional<std::string> device_id) {
  if (!client) {
    lane->settle(fail("http error: no client"));
    co_return;
  }
  auto transfer = [client = std::move(client), url = std::move(url), lane, device_id = std::move(device_id)] {
    for (const SyslogItems* batch = &lane->current(); batch != nullptr;) {
      batch = lane->settle(batch->empty() ? Result<void>{} : send_syslog_batch(*client, url, *batch, device_id, {}));
    }
  };
  auto ran = co_await run_blocking_to_end(std::move(transfer));
  if (!ran) lane->abandon("http error: " + ran.error().message);
}

}  // namespace tarvexo::collectors::syslog
