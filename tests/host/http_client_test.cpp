#include "host/http_client.hpp"
#include "host/http_post_loop.hpp"
#include "host/http_transfer_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "foundation/runtime.hpp"
#include "host/tls_trust.hpp"
#include "support/connect_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/test_pki.hpp"

namespace tarvexo {
namespace {
using namespace std::chrono_literals;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

TestHttpResponse ok_body(std::string body) {
  TestHttpResponse response;
  response.body = std::move(body);
  return response;
}

TestHttpResponse redirect(int status, std::string location) {
  TestHttpResponse response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  response.body = "moved";
  return response;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool has_content_type(const HttpHeaders& headers) {
  for (const HttpHeader& h : headers) {
    if (h.name == "Content-Type") return true;
  }
  return false;
}

// Clean proxy settings, a test CA and servers whose certificates it signed.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name : test::kProxyVariables) env_.unset(name);
    env_.unset(kCaFileVariable);
  }

  test::TestTlsOptions tls() const { return {leaf_.cert_pem, leaf_.key_pem}; }

  std::unique_ptr<TestHttpServer> https_server(TestHttpServer::Handler handler) const {
    return std::make_unique<TestHttpServer>(std::move(handler), tls());
  }

  // A server that answers nothing within any time-out the tests set.
  std::unique_ptr<TestHttpServer> silent_https_server() const {
    return https_server([](const TestHttpRequest&) {
      TestHttpResponse response;
      response.delay = 10s;
      return response;
    });
  }

  // A server that answers "fine" at once, and at "/slow" after any time-out the tests
  // set.
  std::unique_ptr<TestHttpServer> fine_unless_slow_https_server() const {
    return https_server([](const TestHttpRequest& request) {
      TestHttpResponse response = ok_body("fine");
      if (request.target == "/slow") response.delay = 10s;
      return response;
    });
  }

  SharedHttpClient trusting_client(HttpClientConfig config = {}) const {
    config.extra_root_certificates = {ca_.certificate().cert_der};
    auto client = make_http_client(std::move(config));
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::TestCa ca_;
  test::TestCertificate leaf_ = ca_.issue_localhost();
};

TEST_F(HttpClientTest, RefusedWithoutTheCaAndAcceptedWithTarvexoCaFile) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("hello"); });
  HttpRequest request;
  request.url = server->url("/ping");

  auto plain = make_http_client(HttpClientConfig{.extra_root_certificates = extra_ca_certificates(nullptr)});
  ASSERT_TRUE(plain.has_value());
  auto refused = (*plain)->send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(contains(refused.error().message, "certificate")) << refused.error().message;

  env_.set(kCaFileVariable, test::write_pem_file(dir_.path(), "ca.pem", ca_.certificate().cert_pem).string());
  auto trusting = make_http_client(HttpClientConfig{.extra_root_certificates = extra_ca_certificates(nullptr)});
  ASSERT_TRUE(trusting.has_value());
  auto response = (*trusting)->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->url, request.url);
  ASSERT_NE(response->header("content-length"), nullptr);
  EXPECT_EQ(*response->header("content-length"), "5");

  // Each client keeps to its own roots, however they are interleaved.
  EXPECT_FALSE((*plain)->send(request).has_value());
  EXPECT_TRUE((*trusting)->send(request).has_value());
}

TEST_F(HttpClientTest, SendsTheMethodHeadersAndBodyAsGiven) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("done"); });
  auto client = trusting_client();
  std::string large(3 * 1024 * 1024, 'b');
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {"GET", "", {{"X-Tarvexo-Device-Id", "123456789"}, {"Accept-Language", "tr"}}},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"X-Tarvexo-Body-Sha256", "abc"}}},
      {"POST", large, {}},
      {"PUT", "file bytes", {{"Content-Type", "application/octet-stream"}}},
      {"POST", "", {}},
      {"DELETE", "", {}},
  };
  for (const Case& c : cases) {
    HttpRequest request{.method = c.method, .url = server->url("/x"), .headers = c.headers, .body = c.body};
    auto response = client->send(request);
    ASSERT_TRUE(response.has_value()) << c.method << ": " << response.error().message;
    const TestHttpRequest seen = server->requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/x");
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_FALSE(seen.has_header("Accept-Encoding"));
    for (const HttpHeader& h : c.headers) EXPECT_EQ(seen.header(h.name), h.value) << h.name;
    // No content type is made up for a body that came without one.
    EXPECT_EQ(seen.has_header("Content-Type"), has_content_type(c.headers)) << c.method;
  }
}

TEST_F(HttpClientTest, RequestsWithUnsafePartsAreRefusedBeforeSending) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("x"); });
  auto client = trusting_client();
  struct Case {
    std::string name;
    HttpRequest request;
  };
  const Case cases[] = {
      {"header value with a line break",
       {.url = server->url(), .headers = {{"X-Tarvexo-Device-Id", "1\r\nX-Injected: yes"}}}},
      {"header name with a blank", {.url = server->url(), .headers = {{"Bad Name", "v"}}}},
      {"method with a blank", {.method = "GET /other", .url = server->url()}},
      {"not a URL", {.url = "::not a url::"}},
      {"other scheme", {.url = "ftp://127.0.0.1/file"}},
      {"plain http by default", {.url = "http://127.0.0.1:9/"}},
  };
  for (const Case& c : cases) EXPECT_FALSE(client->send(c.request).has_value()) << c.name;
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpClientTest, PlainHttpOnlyWhereTheClientAllowsIt) {
  TestHttpServer server([](const TestHttpRequest&) { return ok_body("plain"); });
  auto refused = trusting_client();
  auto loopback = trusting_client({.plain_http = PlainHttp::loopback_only});
  auto any = trusting_client({.plain_http = PlainHttp::allowed});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    HttpRequest request{.url = server.url("/", host)};
    EXPECT_FALSE(refused->send(request).has_value()) << host;
    auto response = loopback->send(request);
    ASSERT_TRUE(response.has_value()) << host << ": " << response.error().message;
    EXPECT_EQ(response->body, "plain");
    EXPECT_TRUE(any->send(request).has_value()) << host;
  }
  // Refused before any connection is tried.
  auto remote = loopback->send(HttpRequest{.url = "http://192.0.2.1:8080/"});
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(contains(remote.error().message, "not allowed")) << remote.error().message;
}

TEST_F(HttpClientTest, ResponseBodiesAreCapped) {
  constexpr std::uint64_t kCap = 1024 * 1024;
  auto server = https_server([](const TestHttpRequest& request) {
    TestHttpResponse response;
    std::size_t size = request.target == "/exact" ? kCap : 5 * kCap;
    response.body = std::string(size, 'z');
    response.chunked = request.target == "/chunked";
    return response;
  });
  auto client = trusting_client({.max_response_bytes = kCap});
  for (std::string path : {"/announced", "/chunked"}) {
    auto response = client->send(HttpRequest{.url = server->url(path)});
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_EQ(response.error().message, "response body exceeds 1048576 bytes");
    EXPECT_EQ(response.error().kind, ErrorKind::body_over_cap);
  }
  auto exact = client->send(HttpRequest{.url = server->url("/exact")});
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), kCap);
  // A request may lower the cap for itself.
  auto lowered = client->send(HttpRequest{.url = server->url("/exact"), .max_response_bytes = 10});
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error().kind, ErrorKind::body_over_cap);
}

// A caller that wants only the status gets it whatever the body: a long one is not
// kept (nor capped), and the connection is dropped once enough of it was drained.
TEST_F(HttpClientTest, ADiscardedBodyIsNeitherKeptNorCapped) {
  constexpr std::size_t kLong = 40 * 1024 * 1024;
  auto server = https_server([](const TestHttpRequest& request) {
    TestHttpResponse response;
    response.status = request.target == "/refused" ? 503 : 200;
    response.body = request.target == "/short" ? std::string("{\"ok\":true}") : std::string(kLong, 'z');
    response.chunked = request.target == "/chunked";
    return response;
  });
  auto client = trusting_client({.max_response_bytes = 1024});
  for (std::string path : {"/short", "/long", "/chunked", "/refused", "/short"}) {
    SCOPED_TRACE(path);
    auto response = client->send(HttpRequest{.url = server->url(path), .discard_body = true});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, path == "/refused" ? 503 : 200);
    EXPECT_TRUE(response->body.empty());
  }
}

// Only an answer whose headers ended is an answer: a connection cut inside them is a
// transport failure, whatever the first line promised.
TEST_F(HttpClientTest, AnAnswerCutInsideItsHeadersIsAFailure) {
  auto server = https_server([](const TestHttpRequest& request) {
    TestHttpResponse response;
    if (request.target == "/status-line") response.raw = "HTTP/1.1 200 OK\r\n";
    if (request.target == "/half-header") response.raw = "HTTP/1.1 200 OK\r\nContent-Le";
    if (request.target == "/no-blank-line") response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    return response;
  });
  auto client = trusting_client();
  for (std::string path : {"/status-line", "/half-header", "/no-blank-line"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(client->send(HttpRequest{.url = server->url(path)}).has_value());
    EXPECT_FALSE(client->send(HttpRequest{.url = server->url(path), .discard_body = true}).has_value());
    HttpBodySink sink = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
    EXPECT_FALSE(client->send(HttpRequest{.url = server->url(path)}, sink).has_value());
  }
}

// Caps beyond what libcurl can be told are still caps, not a reason to fail.
TEST_F(HttpClientTest, AnyBodyCapIsAccepted) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("small"); });
  for (std::uint64_t cap : {std::uint64_t{5}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(cap);
    auto client = trusting_client(HttpClientConfig{.max_response_bytes = cap});
    auto response = client->send(HttpRequest{.url = server->url("/")});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "small");
  }
}

TEST_F(HttpClientTest, TimeOutCoversTheWholeRequest) {
  auto server = https_server([](const TestHttpRequest&) {
    TestHttpResponse response = ok_body("late");
    response.delay = 1500ms;
    return response;
  });
  auto client = trusting_client({.timeout = 300ms});
  auto start = Clock::now();
  auto response = client->send(HttpRequest{.url = server->url()});
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(contains(response.error().message, "imed out")) << response.error().message;
}

TEST_F(HttpClientTest, RedirectToAnotherHostDropsTheAgentHeaders) {
  auto other = https_server([](const TestHttpRequest&) { return ok_body("other"); });
  auto origin = https_server([&](const TestHttpRequest& request) {
    if (request.target == "/same") return redirect(302, "/final");
    if (request.target == "/away") return redirect(302, other->url("/landing", "localhost"));
    return ok_body("origin");
  });
  auto client = trusting_client();
  HttpHeaders headers = {{"X-Tarvexo-Device-Key", "KEY"},
                         {"x-tarvexo-auth-sig", "sig"},
                         {"Authorization", "Bearer t"},
                         {"Accept-Language", "tr"}};

  auto same = client->send(HttpRequest{.url = origin->url("/same"), .headers = headers});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->body, "origin");
  EXPECT_EQ(same->url, origin->url("/final"));
  EXPECT_EQ(origin->requests().back().header("X-Tarvexo-Device-Key"), "KEY");

  auto away = client->send(HttpRequest{.url = origin->url("/away"), .headers = headers});
  ASSERT_TRUE(away.has_value()) << away.error().message;
  EXPECT_EQ(away->status, 200);
  EXPECT_EQ(away->body, "other");
  ASSERT_EQ(other->requests().size(), 1u);
  const TestHttpRequest landed = other->requests()[0];
  EXPECT_EQ(landed.target, "/landing");
  EXPECT_FALSE(landed.has_header_prefix("X-Tarvexo-"));
  EXPECT_FALSE(landed.has_header("Authorization"));
  EXPECT_EQ(landed.header("Accept-Language"), "tr");
}

TEST_F(HttpClientTest, RedirectRules) {
  TestHttpServer plain([](const TestHttpRequest&) { return ok_body("plain"); });
  auto server = https_server([&](const TestHttpRequest& request) {
    const std::string& t = request.target;
    if (t == "/to-http") return redirect(301, plain.url("/"));
    if (t == "/loop") return redirect(302, "/loop");
    if (t == "/see-other") return redirect(303, "/echo");
    if (t == "/temporary") return redirect(307, "/echo");
    if (t == "/found") return redirect(302, "/echo");
    return ok_body(request.method + " " + request.body + " " + request.header("Content-Type"));
  });
  auto client = trusting_client({.plain_http = PlainHttp::allowed});
  HttpRequest post{.method = "POST", .url = "", .headers = {{"Content-Type", "text/plain"}}, .body = "payload"};

  auto to_http = client->send(HttpRequest{.url = server->url("/to-http")});
  ASSERT_FALSE(to_http.has_value());
  EXPECT_TRUE(plain.requests().empty());

  auto loop = client->send(HttpRequest{.url = server->url("/loop")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message, "too many redirects");

  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/see-other", "GET  "},
      {"/found", "GET  "},
      {"/temporary", "POST payload text/plain"},
  };
  for (const Case& c : cases) {
    post.url = server->url(c.path);
    auto response = client->send(post);
    ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().message;
    EXPECT_EQ(response->body, c.body) << c.path;
  }

  auto not_following = trusting_client({.follow_redirects = false});
  auto kept = not_following->send(HttpRequest{.url = server->url("/found")});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->body, "moved");
  ASSERT_NE(kept->header("Location"), nullptr);
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("direct or tunnelled"); });
  TestHttpServer plain([](const TestHttpRequest&) { return ok_body("plain direct"); });
  test::ConnectProxy proxy;
  std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server->port()) + " HTTP/1.1";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;
    bool https_through_proxy;
    bool http_through_proxy;
  };
  const Case cases[] = {
      {"none", {}, false, false},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true, false},
      {"https_proxy", {{"https_proxy", proxy.url()}}, true, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, false, true},
      {"http_proxy", {{"http_proxy", proxy.url()}}, false, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true, true},
      {"all_proxy", {{"all_proxy", proxy.url()}}, true, true},
      {"NO_PROXY", {{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false, false},
      {"no_proxy", {{"ALL_PROXY", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, false, false},
      {"empty value ignored", {{"HTTPS_PROXY", ""}, {"ALL_PROXY", proxy.url()}}, true, true},
  };
  for (const Case& c : cases) {
    auto client = trusting_client({.plain_http = PlainHttp::loopback_only});
    test::ScopedEnv env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    std::size_t before = proxy.request_lines().size();

    auto secure = client->send(HttpRequest{.url = server->url("/s")});
    ASSERT_TRUE(secure.has_value()) << c.name << ": " << secure.error().message;
    EXPECT_EQ(secure->body, "direct or tunnelled");
    auto insecure = client->send(HttpRequest{.url = plain.url("/p")});
    ASSERT_TRUE(insecure.has_value()) << c.name << ": " << insecure.error().message;

    auto lines = proxy.request_lines();
    std::vector<std::string> seen(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    std::vector<std::string> expected;
    if (c.https_through_proxy) expected.push_back(tunnel);
    if (c.http_through_proxy) expected.push_back("GET " + plain.url("/p") + " HTTP/1.1");
    EXPECT_EQ(seen, expected) << c.name;
    EXPECT_EQ(insecure->body, c.http_through_proxy ? "proxied " + plain.url("/p") : "plain direct") << c.name;
  }
}

TEST_F(HttpClientTest, AConnectionMadeWithoutAProxyIsNotReusedOnceOneIsSet) {
  auto server = https_server([](const TestHttpRequest&) { return ok_body("x"); });
  test::ConnectProxy proxy;
  auto client = trusting_client();
  ASSERT_TRUE(client->send(HttpRequest{.url = server->url()}).has_value());
  env_.set("HTTPS_PROXY", proxy.url());
  ASSERT_TRUE(client->send(HttpRequest{.url = server->url()}).has_value());
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST_F(HttpClientTest, StreamsDownloadsToASinkAndUploadsFromAFile) {
  std::string payload(300 * 1024, 'p');
  auto server = https_server([&](const TestHttpRequest& request) {
    if (request.target == "/missing") {
      TestHttpResponse response = ok_body("no such file");
      response.status = 404;
      return response;
    }
    if (request.target == "/upload-moved") return redirect(307, "/upload");
    if (request.target == "/upload") return ok_body("got " + std::to_string(request.body.size()));
    TestHttpResponse response = ok_body(payload);
    response.chunked = true;
    return response;
  });
  auto client = trusting_client();

  std::string received;
  int pieces = 0;
  HttpBodySink collect = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++pieces;
    return {};
  };
  auto download = client->send(HttpRequest{.url = server->url("/file")}, collect);
  ASSERT_TRUE(download.has_value()) << download.error().message;
  EXPECT_EQ(received, payload);
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(download->body.empty());

  // A failed status keeps its body for the caller instead of writing it out.
  received.clear();
  auto missing = client->send(HttpRequest{.url = server->url("/missing")}, collect);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_TRUE(received.empty());

  HttpBodySink refusing = [](std::span<const std::uint8_t>) -> Result<void> { return fail("disk full"); };
  auto stopped = client->send(HttpRequest{.url = server->url("/file")}, refusing);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "disk full");

  auto file = dir_ / "upload.bin";
  test::write_text_file(file, payload);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::string path : {"/upload", "/upload-moved"}) {
    HttpRequest upload{.method = "POST", .url = server->url(path), .body_source = body_source_from_fd(fd, payload.size())};
    auto response = client->send(upload);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error().message;
    EXPECT_EQ(response->body, "got " + std::to_string(payload.size())) << path;
    EXPECT_EQ(server->requests().back().body, payload) << path;
  }
  ::close(fd);

  auto out_path = dir_ / "download.bin";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_TRUE(client->send(HttpRequest{.url = server->url("/file")}, body_sink_to_fd(out)).has_value());
  ::close(out);
  EXPECT_EQ(test::read_text_file(out_path), payload);
}

TEST_F(HttpClientTest, ASinkHearsOfA2xxAnswerBeforeItsBody) {
  auto server = https_server([](const TestHttpRequest& request) {
    TestHttpResponse response = ok_body("the body");
    if (request.target == "/gone") response.status = 404;
    if (request.target == "/empty") {
      response.status = 204;
      response.body.clear();
    }
    response.cut_after_headers = request.target != "/whole" && request.target != "/empty";
    return response;
  });
  auto client = trusting_client();
  const struct {
    std::string path;
    bool delivered;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"/whole", true, {0, 8}},
      {"/empty", true, {0}},
      // The body never comes, but the sink has heard of the 2xx answer.
      {"/cut", false, {0}},
      // Only 2xx answers go to the sink.
      {"/gone", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::size_t> pieces;
    HttpBodySink sink = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
      pieces.push_back(bytes.size());
      return {};
    };
    auto response = client->send(HttpRequest{.url = server->url(c.path)}, sink);
    EXPECT_EQ(response.has_value(), c.delivered);
    EXPECT_EQ(pieces, c.pieces);
  }

  // Refusing the answer already stops the transfer.
  HttpBodySink refusing = [](std::span<const std::uint8_t>) -> Result<void> { return fail("disk full"); };
  auto stopped = client->send(HttpRequest{.url = server->url("/whole")}, refusing);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "disk full");
}

TEST_F(HttpClientTest, CoroutinesAwaitTransfersOnTheBlockingPool) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body("async " + request.target); });
  auto client = trusting_client();
  Runtime runtime;
  auto bodies = runtime.run_until_complete(
      [](SharedHttpClient client, std::string base) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (std::string path : {"/a", "/b"}) {
          HttpRequest request{.url = base + path};
          auto response = co_await async_send(client, std::move(request));
          out.push_back(response ? response->body : response.error().message);
        }
        std::string streamed;
        HttpBodySink sink = [&streamed](std::span<const std::uint8_t> bytes) -> Result<void> {
          streamed.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return {};
        };
        HttpRequest request{.url = base + "/c"};
        auto response = co_await async_send(client, std::move(request), std::move(sink));
        out.push_back(response ? streamed : response.error().message);
        co_return out;
      }(client, server->url("")),
      10s);
  ASSERT_TRUE(bodies.has_value()) << bodies.error().message;
  EXPECT_EQ(*bodies, (std::vector<std::string>{"async /a", "async /b", "async /c"}));
}


// ---------------------------------------------------------------------------
// The transfer loop, run on this thread's own context.

namespace loop_test {

// Runs handlers until `done` holds or `limit` has passed.
bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    if (context.stopped()) context.restart();
    context.run_one_for(20ms);
  }
  return done();
}

struct Outcomes {
  std::vector<Result<HttpResponse>> answers;
  HttpTransferDone collect() {
    return [this](Result<HttpResponse> outcome) { answers.push_back(std::move(outcome)); };
  }
};

HttpRequest post_to(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.discard_body = true;
  return request;
}

}  // namespace loop_test

// Answers taken as each comes or, with a pause, all that came in at each look: every
// request gets its own, and later rounds reuse the connections.
TEST_F(HttpClientTest, TransferLoopPostsManyAtOnceOverKeptConnections) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body("taken " + request.body); });
  auto client = trusting_client();
  for (std::chrono::microseconds pause : {std::chrono::microseconds{0}, std::chrono::microseconds{5000}}) {
    const int accepted_before = server->connections_accepted();
    const std::size_t requests_before = server->requests().size();
    boost::asio::io_context context;
    HttpTransferLoop loop(client, context.get_executor());
    loop.set_answer_pause(pause);
    loop_test::Outcomes outcomes;
    constexpr int kAtOnce = 8;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kAtOnce; ++i) {
        HttpRequest request = loop_test::post_to(server->url("/ingest"), std::to_string(round * kAtOnce + i));
        request.discard_body = false;
        loop.start(std::move(request), outcomes.collect());
      }
      ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == std::size_t((round + 1) * kAtOnce); }));
      EXPECT_EQ(loop.in_flight(), 0u);
    }
    std::set<std::string> answered;
    for (const auto& answer : outcomes.answers) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      answered.insert(answer->body);
    }
    EXPECT_EQ(answered.size(), std::size_t(kAtOnce * kRounds)) << pause.count();
    EXPECT_EQ(server->requests().size() - requests_before, std::size_t(kAtOnce * kRounds));
    // Later rounds go over the connections the first one opened.
    EXPECT_LE(server->connections_accepted() - accepted_before, kAtOnce) << pause.count();
    // A body's room comes back for the next one.
    EXPECT_GT(loop.spare_body().capacity(), 0u);
  }
}

// A sender that asks for the answers in takes what came in at once, far inside a pause
// that would otherwise hold them: the exchange is driven by those asks alone.
TEST_F(HttpClientTest, TransferLoopHandsOutTheAnswersInWhenAsked) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body("taken " + request.body); });
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());
  loop.set_answer_pause(std::chrono::hours(1));
  loop_test::Outcomes outcomes;
  for (const char* body : {"first", "second"}) {
    const std::size_t before = outcomes.answers.size();
    HttpRequest request = loop_test::post_to(server->url("/ingest"), body);
    request.discard_body = false;
    loop.start(std::move(request), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] {
      loop.take_answers();
      return outcomes.answers.size() > before;
    })) << body;
    ASSERT_TRUE(outcomes.answers.back().has_value()) << outcomes.answers.back().error().message;
    EXPECT_EQ(outcomes.answers.back()->body, std::string("taken ") + body);
    EXPECT_EQ(loop.in_flight(), 0u);
  }
  // Asked with nothing out, it does nothing.
  loop.take_answers();
  EXPECT_EQ(outcomes.answers.size(), 2u);
}

// The loop keeps each transfer's handle set up for its next request: one that asks for
// something else must be sent as it asks, with nothing left over from the one before.
TEST_F(HttpClientTest, TransferLoopSendsEachRequestAsItAsks) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body("answer to " + request.target); });
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());

  struct Case {
    const char* name;
    HttpRequest request;
    std::string method;
    std::string content_type;
    std::string extra;
    std::string answer_body;  // kept unless the request drops it
  };
  auto post = [&](std::string target, std::string body) { return loop_test::post_to(server->url(target), body); };
  HttpRequest extra = post("/a", "with a header more");
  extra.headers.push_back({"X-Extra", "v"});
  HttpRequest put = post("/b", "three");
  put.method = "PUT";
  HttpRequest get;
  get.url = server->url("/c");
  HttpRequest kept = post("/a", "six");
  kept.discard_body = false;
  std::vector<Case> cases = {
      {"first post", post("/a", "one"), "POST", "application/json", "", ""},
      {"same setup, another body", post("/a", "a longer second body"), "POST", "application/json", "", ""},
      {"a header more", std::move(extra), "POST", "application/json", "v", ""},
      {"that header gone", post("/a", "two"), "POST", "application/json", "", ""},
      {"another method and address", std::move(put), "PUT", "application/json", "", ""},
      {"no body", std::move(get), "GET", "", "", "answer to /c"},
      {"an empty body", post("/a", ""), "POST", "application/json", "", ""},
      {"the answer kept", std::move(kept), "POST", "application/json", "", "answer to /a"},
      {"the answer dropped again", post("/a", "seven"), "POST", "application/json", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    const std::string body = c.request.body;
    const std::string target = c.request.url.substr(c.request.url.rfind('/'));
    loop_test::Outcomes outcomes;
    // One at a time, so that every request goes to the transfer the one before used.
    loop.start(std::move(c.request), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; })) << c.name;
    const auto& answer = outcomes.answers.front();
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->body, c.answer_body) << c.name;
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), i + 1) << c.name;
    const TestHttpRequest& seen = requests.back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.target, target) << c.name;
    EXPECT_EQ(seen.body, body) << c.name;
    EXPECT_EQ(seen.header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(seen.header("X-Extra"), c.extra) << c.name;
  }
  EXPECT_EQ(server->connections_accepted(), 1);
}

TEST_F(HttpClientTest, TransferLoopKeepsTheClientsAnswerRules) {
  constexpr std::size_t kLong = 8 * 1024 * 1024;
  auto server = https_server([](const TestHttpRequest& request) {
    TestHttpResponse response;
    if (request.target == "/cut") response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    if (request.target == "/long") response.body = std::string(kLong, 'z');
    if (request.target == "/moved") response = redirect(307, "/landed");
    if (request.target == "/landed") response = ok_body("here");
    return response;
  });
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client({.max_response_bytes = 1024}), context.get_executor());
  loop_test::Outcomes outcomes;
  loop.start(loop_test::post_to(server->url("/cut"), "a"), outcomes.collect());
  loop.start(loop_test::post_to(server->url("/long"), "b"), outcomes.collect());
  HttpRequest moved = loop_test::post_to(server->url("/moved"), "c");
  moved.discard_body = false;
  loop.start(std::move(moved), outcomes.collect());
  loop.start(loop_test::post_to("http://example.invalid/", "d"), outcomes.collect());
  // Refused before any I/O, but still delivered from the context, not from `start`.
  EXPECT_TRUE(outcomes.answers.empty());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 4; }));

  std::map<std::string, const Result<HttpResponse>*> by_outcome;
  int failures = 0;
  for (const auto& answer : outcomes.answers) {
    if (!answer) {
      ++failures;
      by_outcome[answer.error().message] = &answer;
    } else if (answer->url.ends_with("/landed")) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "here");
    } else {
      EXPECT_TRUE(answer->url.ends_with("/long"));
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(answer->body.empty());
    }
  }
  EXPECT_EQ(failures, 2);
  bool cut_reported = false;
  bool plain_refused = false;
  for (const auto& [message, answer] : by_outcome) {
    cut_reported = cut_reported || contains(message, "127.0.0.1");
    plain_refused = plain_refused || contains(message, "plain http");
  }
  EXPECT_TRUE(cut_reported);
  EXPECT_TRUE(plain_refused);
  // The redirect resent the body to the same origin.
  int landed = 0;
  for (const auto& request : server->requests()) landed += request.target == "/landed" && request.body == "c";
  EXPECT_EQ(landed, 1);
}

TEST_F(HttpClientTest, TransferLoopEndsARequestAtItsTimeOut) {
  auto server = silent_https_server();
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());
  loop_test::Outcomes outcomes;
  HttpRequest request = loop_test::post_to(server->url("/slow"), "x");
  request.timeout = 300ms;
  const auto started = Clock::now();
  loop.start(std::move(request), outcomes.collect());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; }));
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_FALSE(outcomes.answers[0].has_value());
  EXPECT_TRUE(contains(outcomes.answers[0].error().message, "timed out")) << outcomes.answers[0].error().message;
}

// The loop's clock is moved only to an earlier time: a request with a short time-out
// started after one with a long time-out still ends at its own.
TEST_F(HttpClientTest, TransferLoopEndsTheShorterTimeOutFirst) {
  auto server = silent_https_server();
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());
  loop_test::Outcomes outcomes;
  HttpRequest patient = loop_test::post_to(server->url("/slow"), "long");
  patient.timeout = 8s;
  loop.start(std::move(patient), outcomes.collect());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return server->requests().size() == 1; }));
  HttpRequest hasty = loop_test::post_to(server->url("/slow"), "short");
  hasty.timeout = 300ms;
  const auto started = Clock::now();
  loop.start(std::move(hasty), outcomes.collect());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; }));
  EXPECT_LT(Clock::now() - started, 3s);
  ASSERT_FALSE(outcomes.answers[0].has_value());
  EXPECT_TRUE(contains(outcomes.answers[0].error().message, "timed out")) << outcomes.answers[0].error().message;
  EXPECT_EQ(loop.in_flight(), 1u);
}

// A kept connection stays with the reactor between requests; when the server closes
// it meanwhile, the next request opens another (often under the same descriptor
// number) and is answered.
TEST_F(HttpClientTest, TransferLoopOpensAnotherConnectionAfterTheServerClosedOne) {
  auto server = https_server([](const TestHttpRequest&) {
    TestHttpResponse response;
    response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return response;
  });
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());
  loop_test::Outcomes outcomes;
  constexpr std::size_t kRequests = 5;
  for (std::size_t i = 0; i < kRequests; ++i) {
    loop.start(loop_test::post_to(server->url("/once"), std::to_string(i)), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == i + 1; }));
    ASSERT_TRUE(outcomes.answers[i].has_value()) << outcomes.answers[i].error().message;
    EXPECT_EQ(outcomes.answers[i]->status, 200);
    // The server's close reaches the idle connection before the next request.
    context.restart();
    context.run_for(50ms);
  }
  EXPECT_EQ(server->connections_accepted(), static_cast<int>(kRequests));
}

// The loop's end meets transfers at each of their stages: not begun, answered with
// the answer not yet handed over, and waiting for the server. Each is handed over
// exactly once: an answer that came in stays an answer.
TEST_F(HttpClientTest, TransferLoopAccountsForEveryTransferAtItsEnd) {
  auto server = fine_unless_slow_https_server();
  auto client = trusting_client();
  boost::asio::io_context context;
  loop_test::Outcomes outcomes;

  {  // Ended before the context ran at all.
    HttpTransferLoop loop(client, context.get_executor());
    loop.start(loop_test::post_to(server->url("/fast"), "1"), outcomes.collect());
    EXPECT_EQ(loop.in_flight(), 1u);
  }
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; }));
  ASSERT_FALSE(outcomes.answers[0].has_value());
  EXPECT_EQ(outcomes.answers[0].error().message, kHttpTransferLoopStopped);

  {  // One answered (its hand-over queued, not run), one still waiting for the server.
    HttpTransferLoop loop(client, context.get_executor());
    loop.start(loop_test::post_to(server->url("/slow"), "2"), outcomes.collect());
    loop.start(loop_test::post_to(server->url("/fast"), "3"), outcomes.collect());
    const auto end = Clock::now() + 20s;
    while (loop.in_flight() == 2 && Clock::now() < end) {
      if (context.stopped()) context.restart();
      context.run_one_for(20ms);
    }
    ASSERT_EQ(loop.in_flight(), 1u);
    EXPECT_EQ(outcomes.answers.size(), 1u);
  }
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 3; }));
  // Nothing more arrives later.
  context.restart();
  context.run_for(100ms);
  ASSERT_EQ(outcomes.answers.size(), 3u);
  ASSERT_TRUE(outcomes.answers[1].has_value()) << outcomes.answers[1].error().message;
  EXPECT_EQ(outcomes.answers[1]->status, 200);
  ASSERT_FALSE(outcomes.answers[2].has_value());
  EXPECT_EQ(outcomes.answers[2].error().message, kHttpTransferLoopStopped);
}

// The coroutine form resumes on the loop's executor with the answer.
TEST_F(HttpClientTest, TransferLoopAnswersAnAwaitingCoroutine) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body("got " + request.body); });
  boost::asio::io_context context;
  HttpTransferLoop loop(trusting_client(), context.get_executor());
  std::optional<Result<HttpResponse>> answer;
  auto task = [&]() -> boost::asio::awaitable<void> {
    HttpRequest request = loop_test::post_to(server->url("/"), "it");
    request.discard_body = false;
    answer = co_await async_send(loop, std::move(request));
  };
  boost::asio::co_spawn(context, task(), boost::asio::detached);
  ASSERT_TRUE(loop_test::run_until(context, [&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_value()) << (*answer).error().message;
  EXPECT_EQ((*answer)->body, "got it");
}

// The post loop speaks its posts itself on connections libcurl opened, plain and
// secured: every body arrives whole (one larger than a socket takes at once too), with
// the head libcurl would write; posts beyond the loop's connections wait for one, and
// later rounds reuse them.
TEST_F(HttpClientTest, PostLoopPostsOverItsOwnKeptConnections) {
  auto secure = https_server([](const TestHttpRequest&) { return ok_body("taken"); });
  TestHttpServer plain([](const TestHttpRequest&) { return ok_body("taken"); });
  for (TestHttpServer* server : {secure.get(), &plain}) {
    auto client = trusting_client({.plain_http = PlainHttp::loopback_only});
    boost::asio::io_context context;
    HttpPostLoop loop(client, context.get_executor(), 2ms);
    loop_test::Outcomes outcomes;
    constexpr int kAtOnce = kMaxPostLoopConnections + 8;
    constexpr int kRounds = 3;
    std::set<std::string> sent;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kAtOnce; ++i) {
        std::string body = std::to_string(round * kAtOnce + i);
        if (i == 0) body.append(4 * 1024 * 1024, 'x');
        sent.insert(body);
        loop.start(loop_test::post_to(server->url("/ingest?round=" + std::to_string(round)), body), outcomes.collect());
      }
      ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == std::size_t((round + 1) * kAtOnce); }));
      EXPECT_EQ(loop.in_flight(), 0u);
    }
    for (const auto& answer : outcomes.answers) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(*answer->header("Content-Length"), "5");
      EXPECT_TRUE(answer->body.empty());
    }
    std::set<std::string> arrived;
    for (const TestHttpRequest& request : server->requests()) {
      arrived.insert(request.body);
      EXPECT_EQ(request.method, "POST");
      EXPECT_TRUE(request.target.starts_with("/ingest?round=")) << request.target;
      EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    }
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(server->requests().size(), sent.size());
    EXPECT_EQ(server->connections_accepted(), static_cast<int>(kMaxPostLoopConnections));
    EXPECT_GT(loop.spare_body().capacity(), 0u);
  }
}

// Answers however framed: the status is taken once the head is in, and a connection
// serves the next post only when its answer's end is known and nothing follows it.
TEST_F(HttpClientTest, PostLoopReadsEachAnswerAndKeepsOnlyCleanConnections) {
  struct Case {
    const char* name;
    std::string raw;  // sent whole, after which the server closes; empty: kept alive
    bool chunked;
    int status;  // 0: a failure
  };
  const Case cases[] = {
      {"a stated length, kept alive", "", false, 200},
      {"chunked", "", true, 200},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, 201},
      {"a refusal is an answer", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false, 503},
      {"no length, up to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, 200},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, 0},
      {"not HTTP", "hello there\r\n\r\n", false, 0},
      {"closed without a word", "", false, 0},
  };
  for (const Case& c : cases) {
    const bool silent_close = c.status == 0 && c.raw.empty();
    auto server = https_server([&](const TestHttpRequest&) {
      TestHttpResponse response = ok_body("fine");
      response.chunked = c.chunked;
      if (!c.raw.empty()) response.raw = c.raw;
      if (silent_close) response.raw = "";
      return response;
    });
    boost::asio::io_context context;
    HttpPostLoop loop(trusting_client(), context.get_executor(), 1ms);
    loop_test::Outcomes outcomes;
    for (int i = 0; i < 2; ++i) {
      loop.start(loop_test::post_to(server->url("/"), "b"), outcomes.collect());
      ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == std::size_t(i + 1); })) << c.name;
    }
    for (const auto& answer : outcomes.answers) {
      if (c.status == 0) {
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_TRUE(contains(answer.error().message, "request to 127.0.0.1 failed")) << c.name << ": " << answer.error().message;
      } else {
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message;
        EXPECT_EQ(answer->status, c.status) << c.name;
      }
    }
    const bool reusable = c.raw.empty() && !c.chunked && !silent_close;
    EXPECT_EQ(server->connections_accepted(), reusable ? 1 : 2) << c.name;
    EXPECT_EQ(loop.in_flight(), 0u) << c.name;
  }
}

// A kept connection the server closed meanwhile, whether the loop has seen the close
// yet or not: the post goes again on a new connection and is answered.
TEST_F(HttpClientTest, PostLoopSendsAgainWhenAKeptConnectionWasClosed) {
  TestHttpServer server([](const TestHttpRequest&) {
    TestHttpResponse response;
    response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return response;
  });
  boost::asio::io_context context;
  HttpPostLoop loop(trusting_client({.plain_http = PlainHttp::loopback_only}), context.get_executor(), 1ms);
  loop_test::Outcomes outcomes;
  constexpr std::size_t kRequests = 6;
  for (std::size_t i = 0; i < kRequests; ++i) {
    loop.start(loop_test::post_to(server.url("/once"), std::to_string(i)), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == i + 1; }));
    ASSERT_TRUE(outcomes.answers[i].has_value()) << i << ": " << outcomes.answers[i].error().message;
    if (i % 2 == 1) {
      context.restart();
      context.run_for(30ms);
    }
  }
  std::set<std::string> bodies;
  for (const TestHttpRequest& request : server.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies.size(), kRequests);
}

// What the loop does not speak itself goes to libcurl under the client's rules: a body
// wanted, a redirect followed, a plain post with a proxy set; a request the client
// refuses fails without a byte sent.
TEST_F(HttpClientTest, PostLoopLeavesTheRestToTheTransferLoop) {
  auto server = https_server([](const TestHttpRequest& request) {
    if (request.target == "/moved") return redirect(307, "/landed");
    return ok_body("answer to " + request.target);
  });
  TestHttpServer plain([](const TestHttpRequest&) { return ok_body("plain"); });
  test::ConnectProxy proxy;
  boost::asio::io_context context;
  HttpPostLoop loop(trusting_client({.plain_http = PlainHttp::loopback_only}), context.get_executor(), 1ms);
  loop_test::Outcomes outcomes;

  HttpRequest wanted = loop_test::post_to(server->url("/wanted"), "a");
  wanted.discard_body = false;
  loop.start(std::move(wanted), outcomes.collect());
  loop.start(loop_test::post_to(server->url("/moved"), "b"), outcomes.collect());
  HttpRequest unsafe = loop_test::post_to(server->url("/unsafe"), "c");
  unsafe.headers.push_back({"X-Bad", "v\r\nInjected: 1"});
  loop.start(std::move(unsafe), outcomes.collect());
  loop.start(loop_test::post_to("http://192.0.2.1/", "d"), outcomes.collect());
  HttpRequest own_host = loop_test::post_to(server->url("/own-host"), "f");
  own_host.headers.push_back({"Host", "ingest.example"});
  loop.start(std::move(own_host), outcomes.collect());
  EXPECT_TRUE(outcomes.answers.empty());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 5; }));
  {
    test::ScopedEnv env;
    env.set("HTTP_PROXY", proxy.url());
    loop.start(loop_test::post_to(plain.url("/p"), "e"), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 6; }));
  }

  std::map<std::string, std::string> by_url;
  std::vector<std::string> failures;
  for (const auto& answer : outcomes.answers) {
    if (answer) {
      by_url[answer->url.substr(answer->url.rfind('/'))] = std::to_string(answer->status) + " " + answer->body;
    } else {
      failures.push_back(answer.error().message);
    }
  }
  EXPECT_EQ(by_url["/wanted"], "200 answer to /wanted");
  EXPECT_EQ(by_url["/landed"], "200 ");
  EXPECT_EQ(by_url["/p"], "200 ");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(contains(failures[0] + failures[1], "invalid value of HTTP header X-Bad"));
  EXPECT_TRUE(contains(failures[0] + failures[1], "plain http"));
  EXPECT_EQ(by_url["/own-host"], "200 ");
  for (const TestHttpRequest& request : server->requests()) {
    EXPECT_NE(request.target, "/unsafe");
    if (request.target != "/own-host") continue;
    // The caller's host alone, as libcurl sends it.
    const auto hosts = std::ranges::count_if(request.headers, [](const auto& h) { return h.first == "Host"; });
    EXPECT_EQ(hosts, 1);
    EXPECT_EQ(request.header("Host"), "ingest.example");
  }
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"POST " + plain.url("/p") + " HTTP/1.1"});
}

// A secured post through a proxy goes through its tunnel, spoken by the loop.
TEST_F(HttpClientTest, PostLoopTunnelsThroughAProxy) {
  auto server = https_server([](const TestHttpRequest& request) { return ok_body(request.body); });
  test::ConnectProxy proxy;
  test::ScopedEnv env;
  env.set("HTTPS_PROXY", proxy.url());
  boost::asio::io_context context;
  HttpPostLoop loop(trusting_client(), context.get_executor(), 1ms);
  loop_test::Outcomes outcomes;
  loop.start(loop_test::post_to(server->url("/t"), "through"), outcomes.collect());
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; }));
  ASSERT_TRUE(outcomes.answers[0].has_value()) << outcomes.answers[0].error().message;
  EXPECT_EQ(outcomes.answers[0]->status, 200);
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server->port()) + " HTTP/1.1"});
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].body, "through");
}

// A post's time-out covers its connection and its answer; the loop's end meets posts
// not yet answered, each handed over once as stopped.
TEST_F(HttpClientTest, PostLoopEndsPostsAtTheirTimeOutAndAtItsEnd) {
  auto server = fine_unless_slow_https_server();
  auto client = trusting_client();
  boost::asio::io_context context;
  loop_test::Outcomes outcomes;
  {
    HttpPostLoop loop(client, context.get_executor(), 1ms);
    HttpRequest hasty = loop_test::post_to(server->url("/slow"), "1");
    hasty.timeout = 300ms;
    const auto started = Clock::now();
    loop.start(std::move(hasty), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 1; }));
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(outcomes.answers[0].has_value());
    EXPECT_TRUE(contains(outcomes.answers[0].error().message, "timed out")) << outcomes.answers[0].error().message;

    loop.start(loop_test::post_to(server->url("/slow"), "2"), outcomes.collect());
    loop.start(loop_test::post_to(server->url("/fast"), "3"), outcomes.collect());
    ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 2; }));
    EXPECT_EQ(loop.in_flight(), 1u);
    loop.start(loop_test::post_to(server->url("/fast"), "4"), outcomes.collect());
    EXPECT_EQ(loop.in_flight(), 2u);
  }
  ASSERT_TRUE(loop_test::run_until(context, [&] { return outcomes.answers.size() == 4; }));
  context.restart();
  context.run_for(100ms);
  ASSERT_EQ(outcomes.answers.size(), 4u);
  ASSERT_TRUE(outcomes.answers[1].has_value()) << outcomes.answers[1].error().message;
  for (std::size_t i : {2u, 3u}) {
    ASSERT_FALSE(outcomes.answers[i].has_value());
    EXPECT_EQ(outcomes.answers[i].error().message, kHttpTransferLoopStopped);
  }
}

}  // namespace
}  // namespace tarvexo
