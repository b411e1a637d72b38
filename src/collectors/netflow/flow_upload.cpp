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
  std::string body;
  append_flow_batch_body(body, batch);
  return body;
}

void append_flow_batch_body(std::string& out, const FlowBatch& batch) {
  // Room for a flow of two IPv6 addresses and the largest numbers.
  constexpr std::size_t kRoomPerFlow = 220;
  out.reserve(out.size() + 64 + batch.exporter_ip.size() + batch.flows.size() * kRoomPerFlow);
  json::append_compact(out, batch);
}

namespace {

void log_post_outcome(const Result<HttpResponse>& response) {
  if (!response) {
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + response.error().message);
  } else if (!is_success_status(response->status)) {
    // The ingest refused the batch; it is still not sent again.
    log_warn(kNetflowLogTarget, std::string(kPostFailed) + "HTTP " + std::to_string(response->status));
  }
}

}  // namespace

bool post_flow_batch(HttpTransferLoop& loop, const std::string& url, const FlowBatch& batch,
                     std::move_only_function<void()> posted) {
  if (batch.flows.empty()) return false;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loop.spare_body();
  append_flow_batch_body(request.body, batch);
  request.discard_body = true;
  loop.start(std::move(request), [posted = std::move(posted)](Result<HttpResponse> response) mutable {
    log_post_outcome(response);
    posted();
  });
  return true;
}

}  // namespace tarvexo::collectors::netflow
