#include "support/fake_portal.hpp"

#include <utility>

#include <stdexcept>

namespace tarvexo::test {
namespace {

constexpr std::string_view kUnverified = R"({"error":"signature"})";

std::vector<PortalRequest> matching(const std::vector<PortalRequest>& all, std::string_view path) {
  std::vector<PortalRequest> out;
  for (const auto& request : all) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

}  // namespace

FakePortal::FakePortal(Transport transport)
    : leaf_(ca_.issue_localhost()), transport_(transport) {
  std::optional<TestTlsOptions> tls;
  if (transport_ == Transport::https) tls = TestTlsOptions{leaf_.cert_pem, leaf_.key_pem};
  server_ = std::make_unique<TestHttpServer>(
      [this](const TestHttpRequest& request) { return answer(request); }, std::move(tls));
}

// The server's threads call back into this object; they end before it goes.
FakePortal::~FakePortal() { server_.reset(); }

std::string FakePortal::base_url() const {
  std::string url = server_->url("");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string FakePortal::url(std::string_view path) const { return base_url() + std::string(path); }

const Bytes& FakePortal::ca_certificate() const { return ca_.certificate().cert_der; }

SharedHttpClient FakePortal::client(std::chrono::milliseconds timeout) const {
  HttpClientConfig config;
  config.timeout = timeout;
  config.extra_root_certificates = {ca_certificate()};
  config.plain_http = PlainHttp::loopback_only;
  auto made = make_http_client(std::move(config));
  if (!made) throw std::runtime_error(made.error().message);
  return *made;
}

void FakePortal::script(std::string path, TestHttpResponse reply) {
  std::lock_guard lock(mutex_);
  scripted_[std::move(path)].push_back(std::move(reply));
}

void FakePortal::set_default(std::string path, TestHttpResponse reply) {
  std::lock_guard lock(mutex_);
  defaults_[std::move(path)] = std::move(reply);
}

void FakePortal::refuse_unverified(bool on) {
  std::lock_guard lock(mutex_);
  refuse_unverified_ = on;
}

std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<PortalRequest> FakePortal::requests_to(std::string_view path) const {
  return matching(requests(), path);
}

TestHttpResponse FakePortal::json_reply(const json::Value& body, int status,
                                        TestHeaders headers) {
  headers.emplace_back("Content-Type", "application/json");
  return TestHttpResponse{status, std::move(headers), json::dump_compact(body)};
}

TestHttpResponse FakePortal::reply(const portal::EnrollReply& reply) {
  return json_reply(json::to_json(reply));
}

TestHttpResponse FakePortal::fast_poll_reply(std::vector<trust::EnrollTask> tasks) {
  portal::EnrollReply reply;
  reply.tasks = std::move(tasks);
  reply.fast_poll_secs = 2;
  return FakePortal::reply(reply);
}

TestHttpResponse FakePortal::answer(const TestHttpRequest& request) {
  PortalRequest recorded{request.method, request.target, request.headers, request.body, {},
                         std::nullopt};
  if (auto parsed = json::parse(request.body)) recorded.json = std::move(*parsed);
  // Transfers carry their proof in headers; every other request with a JSON body in
  // the body itself. A request with neither proves nothing and is not refused.
  bool checked = true;
  if (request.has_header("X-Tarvexo-Transfer-Token")) {
    recorded.check = verify_transfer_request(request.body, request.headers);
  } else if (recorded.json) {
    recorded.check = verify_signed_post(request.body, request.headers);
  } else {
    checked = false;
    recorded.check.ok = true;
  }
  const bool refuse = checked && !recorded.check.ok;

  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(recorded));
  if (refuse && refuse_unverified_) {
    return TestHttpResponse{401, {{"Content-Type", "application/json"}}, std::string(kUnverified)};
  }
  if (auto queue = scripted_.find(request.target); queue != scripted_.end() && !queue->second.empty()) {
    TestHttpResponse next = std::move(queue->second.front());
    queue->second.erase(queue->second.begin());
    return next;
  }
  if (auto fallback = defaults_.find(request.target); fallback != defaults_.end()) {
    return fallback->second;
  }
  return json_reply(json::Value::object());
}

}  // namespace tarvexo::test
