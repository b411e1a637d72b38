#include "collectors/netflow/flow_upload.hpp"

#include <utility>

#include "foundation/log.hpp"

namespace tarvexo::collectors::netflow {
namespace {

constexpr std::string_view kPostFailed = "NetFlow batch gönderilemedi: ";

}  // namespace

Result<SharedHttpClient> make_ingest_client() {
  HttpClientConfig config;
  config.timeout = kIngestRequestTimeout;
  config.plain_http = PlainHttp::loopback_only;
  config.max_response_bytes = kMaxIngestResponseBytes;
  return make_http_client(std::move(config));
}

std::string ingest_display_form(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // A query or fragment may follow the host directly and carry a token; it is cut off
  // like a path.
  auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, authority_end));
}

boost::asio::awaitable<void> post_flow_batch(SharedHttpClient client, const std::string& url,
                                             FlowBatch& batch) {
  if (batch.flows.empty()) co_return;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::write_compact(batch);
  // Emptied before the wait: whatever happens to the request, the batch is not sent
  // again, and its room is kept for the next flows.
  batch.flows.clear();

  // The body of a 2xx answer is not wanted; it is dropped as it arrives.
  HttpBodySink discard = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
  auto response = co_await async_send(std::move(client), std::move(request), std::move(discard));
  if (!response) {
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + response.error().message);
  } else if (!is_success_status(response->status)) {
    // The ingest refused the batch; it is still not sent again.
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + "HTTP " + std::to_string(response->status));
  }
}

}  // namespace tarvexo::collectors::netflow
