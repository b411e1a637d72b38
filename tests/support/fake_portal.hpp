#pragma once
// A fake management portal on loopback, over HTTPS (its own test CA) or plain HTTP.
// Every request is recorded and checked the way the portal checks it (body hash and
// both signatures, support/portal_verifier.hpp); a signed request that does not
// verify is answered 401 unless the test turns that off. Answers come from per-path
// queues of scripted replies; a path whose queue is empty gets its default reply,
// 200 with the empty object unless the test sets another.
//
// Signed tasks and policies for the replies come from support/signed_records.hpp.
//
//   test::FakePortal portal;
//   portal.script("/api/v1/enroll", test::FakePortal::reply(enroll_reply));
//   auto client = portal.client();
//   ... check in against portal.url("/api/v1/enroll") ...
//   auto requests = portal.requests_to("/api/v1/enroll");
//   EXPECT_TRUE(requests[0].check.is_signed);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "portal/check_in.hpp"
#include "support/portal_verifier.hpp"
#include "support/signed_records.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"

namespace tarvexo::test {

// The enrolment key the whole-binary tests start their agents with.
inline constexpr std::string_view kEnrollKey = "ABCDEFGHJKLMNPQRSTUV";

struct PortalRequest {
  std::string method;
  // The request target: the path and any query.
  std::string path;
  TestHeaders headers;
  std::string body;
  // The portal's verdict on the signatures and the body hash.
  SignedPostCheck check;
  // The body as JSON, when it is JSON.
  std::optional<json::Value> json;
};

class FakePortal {
 public:
  enum class Transport { https, http };

  explicit FakePortal(Transport transport = Transport::https);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "https://127.0.0.1:{port}" (or http), without a trailing "/".
  std::string base_url() const;
  std::string url(std::string_view path) const;
  // The DER certificate of the CA that signed the portal's certificate.
  const Bytes& ca_certificate() const;
  // A client as the session builds one: it trusts the portal's CA, allows plain
  // HTTP to loopback and gives each request `timeout`.
  SharedHttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Queues a reply for the next request to `path` (exact match of the target).
  void script(std::string path, TestHttpResponse reply);
  // The reply for `path` once its queue is empty.
  void set_default(std::string path, TestHttpResponse reply);
  // Whether a signed request that fails verification is answered 401 (default on).
  void refuse_unverified(bool on);

  std::vector<PortalRequest> requests() const;
  std::vector<PortalRequest> requests_to(std::string_view path) const;

  // A reply with a JSON body.
  static TestHttpResponse json_reply(const json::Value& body, int status = 200,
                                     TestHeaders headers = {});
  // An accepted check-in answering with this reply.
  static TestHttpResponse reply(const portal::EnrollReply& reply);
  // An accepted check-in carrying the tasks that keeps the agent polling every two
  // seconds.
  static TestHttpResponse fast_poll_reply(std::vector<trust::EnrollTask> tasks = {});

 private:
  TestHttpResponse answer(const TestHttpRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<TestHttpResponse>, std::less<>> scripted_;
  std::map<std::string, TestHttpResponse, std::less<>> defaults_;
  std::vector<PortalRequest> requests_;
  bool refuse_unverified_ = true;

  TestCa ca_;
  TestCertificate leaf_;
  Transport transport_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace tarvexo::test
