#include "collectors/netflow/flow_upload.hpp"

#include <utility>

#include "host/url.hpp"

namespace tarvexo::collectors::netflow {

Result<SharedHttpClient> make_ingest_client() {
  HttpClientConfig config;
  config.timeout = kIngestRequestTimeout;
  config.plain_http = PlainHttp::loopback_only;
  return make_http_client(std::move(config));
}

std::string ingest_display_form(std::string_view url) {
  // A path, query or fragment may carry a token; user information a password.
  const auto parts = read_url(url, kAnySchemeUrl);
  if (!parts) return {};
  std::string shown = parts->scheme + "://" + parts->host;
  if (parts->port_written) shown += ":" + std::to_string(*parts->port);
  return shown;
}

void append_flow_batch_body(std::string& out, const FlowBatch& batch) {
  // Room for a flow of two IPv6 addresses and the largest numbers.
  constexpr std::size_t kRoomPerFlow = 220;
  out.reserve(out.size() + 64 + batch.exporter_ip.size() + batch.flows.size() * kRoomPerFlow);
  json::append_compact(out, batch);
}

std::string flow_batch_body(const FlowBatch& batch) {
  std::string body;
  append_flow_batch_body(body, batch);
  return body;
}

std::optional<std::string> flow_post_failure(const Result<HttpResponse>& response) {
  if (!response) return response.error().message;
  // The ingest refused the batch; it is still not sent again.
  if (!is_success_status(response->status)) return "HTTP " + std::to_string(response->status);
  return std::nullopt;
}

void post_flow_batch(HttpTransferLoop& loop, const std::string& url, FlowBatch batch, FlowPostDone done) {
  if (batch.flows.empty()) return done(std::nullopt, std::move(batch.flows));
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loop.spare_body();
  append_flow_batch_body(request.body, batch);
  request.discard_body = true;
  batch.flows.clear();
  loop.start(std::move(request), [done = std::move(done), list = std::move(batch.flows)](
                                     Result<HttpResponse> response) mutable {
    done(flow_post_failure(response), std::move(list));
  });
}

}  // namespace tarvexo::collectors::netflow
