#include "collectors/netflow/flow_upload.hpp"

#include <utility>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"

namespace tarvexo::collectors::netflow {
namespace {

constexpr std::string_view kPostFailed = "NetFlow batch gönderilemedi: ";

}  // namespace

Result<SharedHttpClient> make_ingest_client() {
  HttpClientConfig config;
  config.timeout = kIngestRequestTimeout;
  config.plain_http = PlainHttp::loopback_only;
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

std::string flow_batch_body(const FlowBatch& batch) {
  // Room for a flow of two IPv6 addresses and the largest numbers.
  constexpr std::size_t kRoomPerFlow = 220;
  std::string body;
  body.reserve(64 + batch.exporter_ip.size() + batch.flows.size() * kRoomPerFlow);
  json::append_compact(body, batch);
  return body;
}

boost::asio::awaitable<void> post_flow_batch(SharedHttpClient client, std::string url, FlowBatch batch) {
  if (batch.flows.empty()) co_return;
  // The body is written on the blocking pool with the transfer: at flow rates writing
  // it is real work, and the collector's own thread has datagrams to read.
  auto transfer = [client = std::move(client), url = std::move(url), batch = std::move(batch)] {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = flow_batch_body(batch);
    request.discard_body = true;
    return client->send(request);
  };
  auto response = co_await run_blocking(std::move(transfer));
  if (!response) {
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + response.error().message);
  } else if (!is_success_status(response->status)) {
    // The ingest refused the batch; it is still not sent again.
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + "HTTP " + std::to_string(response->status));
  }
}

}  // namespace tarvexo::collectors::netflow
