#include "collectors/syslog/syslog_ingest.hpp"
#include "foundation/unique_function.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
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

// A post started now and awaited later. The answer resumes the waiting post where it
// is delivered, on the loop's executor, without another trip through the scheduler.
struct PendingAnswer {
  std::optional<Result<HttpResponse>> answer;
  UniqueFunction<void()> resume;  // set while the post waits
};

std::shared_ptr<PendingAnswer> start_post(HttpTransferLoop& loop, HttpRequest request) {
  auto pending = std::make_shared<PendingAnswer>();
  loop.start(std::move(request), [pending](Result<HttpResponse> answer) {
    pending->answer = std::move(answer);
    if (auto resume = std::exchange(pending->resume, nullptr)) resume();
  });
  return pending;
}

asio::awaitable<Result<HttpResponse>> answer_of(std::shared_ptr<PendingAnswer> pending) {
  if (!pending->answer) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pending](auto handler) {
          auto holder = std::make_shared<decltype(handler)>(std::move(handler));
          pending->resume = [holder] { std::move (*holder)(); };
        },
        asio::use_awaitable);
  }
  co_return std::move(*pending->answer);
}

}  // namespace

// With one post out at a time, what lies between one answer and the next request is
// the lane's whole pace: the body of the batch queued behind is written while the post
// before it is out, so that it goes as soon as that answer is in, and the batch
// delivered before is freed only then.
asio::awaitable<void> post_syslog_lane(HttpTransferLoop* loop, std::string url, std::shared_ptr<SyslogPostLane> lane,
                                       std::optional<std::string> device_id,
                                       std::shared_ptr<SyslogItemRecycler> recycler) {
  std::optional<HttpRequest> written;  // the request of the batch now current, if written ahead
  SyslogItems spent;                   // the batch delivered last
  for (const SyslogItems* batch = &lane->current(); batch != nullptr;) {
    Result<void> outcome{};
    if (loop == nullptr) {
      outcome = fail("http error: no client");
    } else if (!batch->empty()) {
      HttpRequest request = written ? std::move(*written) : syslog_batch_request(*loop, url, *batch, device_id, {});
      written.reset();
      auto pending = start_post(*loop, std::move(request));
      if (recycler) recycler->give(std::exchange(spent, {}));
      spent.clear();
      if (const SyslogItems* behind = lane->queued_behind(); behind != nullptr && !behind->empty()) {
        written = syslog_batch_request(*loop, url, *behind, device_id, {});
      }
      auto answer = co_await answer_of(std::move(pending));
      outcome = syslog_post_outcome(answer);
    }
    batch = lane->settle(std::move(outcome), &spent);
  }
  if (recycler) recycler->give(std::move(spent));
}

}  // namespace tarvexo::collectors::syslog
