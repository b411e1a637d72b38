#include "collectors/syslog/syslog_ingest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

namespace {

// A post started now and awaited later: its answer, and a timer on the loop's executor
// whose wait the answer ends.
struct PendingAnswer {
  explicit PendingAnswer(const asio::any_io_executor& executor)
      : arrived(executor, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer arrived;
  std::optional<Result<HttpResponse>> answer;
};

std::shared_ptr<PendingAnswer> start_post(HttpTransferLoop& loop, const asio::any_io_executor& executor,
                                          HttpRequest request) {
  auto pending = std::make_shared<PendingAnswer>(executor);
  loop.start(std::move(request), [pending](Result<HttpResponse> answer) {
    pending->answer = std::move(answer);
    pending->arrived.expires_at(std::chrono::steady_clock::time_point::min());
  });
  return pending;
}

asio::awaitable<Result<HttpResponse>> answer_of(std::shared_ptr<PendingAnswer> pending) {
  if (!pending->answer) (void)co_await pending->arrived.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*pending->answer);
}

}  // namespace

// With one post out at a time, what lies between one answer and the next request is
// the lane's whole pace: the body of the batch queued behind is written while the post
// before it is out, so that it goes as soon as that answer is in.
asio::awaitable<void> post_syslog_lane(HttpTransferLoop* loop, std::string url, std::shared_ptr<SyslogPostLane> lane,
                                       std::optional<std::string> device_id) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<HttpRequest> written;  // the request of the batch now current, if written ahead
  for (const SyslogItems* batch = &lane->current(); batch != nullptr;) {
    Result<void> outcome{};
    if (loop == nullptr) {
      outcome = fail("http error: no client");
    } else if (!batch->empty()) {
      HttpRequest request = written ? std::move(*written) : syslog_batch_request(*loop, url, *batch, device_id, {});
      written.reset();
      auto pending = start_post(*loop, executor, std::move(request));
      if (const SyslogItems* behind = lane->queued_behind(); behind != nullptr && !behind->empty()) {
        written = syslog_batch_request(*loop, url, *behind, device_id, {});
      }
      auto answer = co_await answer_of(std::move(pending));
      outcome = syslog_post_outcome(answer);
    }
    batch = lane->settle(std::move(outcome));
  }
}

}  // namespace tarvexo::collectors::syslog
