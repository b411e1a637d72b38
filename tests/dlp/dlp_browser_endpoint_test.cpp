#include "dlp/dlp_browser_endpoint.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "dlp/dlp_service.hpp"
#include "dlp/dlp_test_service.hpp"
#include "foundation/runtime.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/loopback_client.hpp"
#include "support/wait.hpp"

namespace tarvexo::dlp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "uzantı-jetonu-42";

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends until it closes; none when it is still open at the limit.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

class DlpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    DlpPolicyConfig policy;
    policy.enabled = true;
    policy.browser_dlp_enabled = true;
    policy.browser_dlp_token = std::string(kToken);
    replace_dlp_policy(*policy_, policy);
    ASSERT_TRUE(runtime_.start());
  }
  void TearDown() override { runtime_.shutdown(); }

  std::uint16_t open(DlpEndpointLimits limits) {
    limits.port = 0;
    auto port = open_dlp_browser_endpoint(runtime_.executor(), limits, sources_, tasks_);
    EXPECT_TRUE(port) << port.error().message;
    return port.value_or(0);
  }

  // One connection: send, optionally half-close, and read the whole reply.
  std::optional<std::string> exchange(std::uint16_t port, std::string_view request, bool half_close = false) {
    const int fd = test::connect_loopback(port);
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    if (half_close) ::shutdown(fd, SHUT_WR);
    auto reply = read_until_closed(fd);
    ::close(fd);
    return reply;
  }

  static std::string with_token(std::string_view method_and_path, std::string_view extra = "") {
    return std::string(method_and_path) + " HTTP/1.1\r\nX-Tarvexo-Dlp-Token: " + std::string(kToken) + "\r\n" +
           std::string(extra) + "\r\n";
  }

  std::shared_ptr<DlpPolicyStore> policy_ = std::make_shared<DlpPolicyStore>();
  DlpEndpointSources sources_{.policy = policy_, .incidents = std::make_shared<DlpIncidentQueue>()};
  std::shared_ptr<TaskGroup> tasks_ = TaskGroup::create();
  Runtime runtime_;
  DlpEndpointLimits quick_{.port = 0, .request_deadline = 400ms, .write_deadline = 400ms};
};

TEST_F(DlpEndpoint, ServesRulesOptionsAndRefusals) {
  const auto port = open(quick_);
  auto rules = exchange(port, with_token("GET /dlp/rules?x=1"));
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(body_of(*rules).find(R"("dlp_api_version":2,"enabled":true)"), std::string::npos);

  auto options = exchange(port, "OPTIONS /x HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_NE(options->find("Access-Control-Allow-Origin: chrome-extension://abc\r\n"), std::string::npos);

  auto refused = exchange(port, "GET /nowhere HTTP/1.1\r\nX-Tarvexo-Dlp-Token: wrong\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(body_of(*refused), R"({"error":"unauthorized"})");

  replace_dlp_policy(*policy_, default_dlp_policy());
  auto disabled = exchange(port, "GET /dlp/rules HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(body_of(*disabled).size(), 95u);
}

TEST_F(DlpEndpoint, HeadLimitsAndSilence) {
  const auto port = open(quick_);
  auto too_long = exchange(port, "GET /dlp/rules HTTP/1.1\r\nOrigin: chrome-extension://a\r\nX-Pad: " +
                                     std::string(4096, 'a'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(*too_long,
            "HTTP/1.1 431 Headers Too Large\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");

  auto large_head = exchange(port, with_token("GET /dlp/rules", "X-Pad: " + std::string(5900, 'b') + "\r\n"));
  ASSERT_TRUE(large_head);
  EXPECT_TRUE(large_head->starts_with("HTTP/1.1 200 OK\r\n")) << large_head->substr(0, 40);

  EXPECT_EQ(exchange(port, ""), "");
  EXPECT_EQ(exchange(port, "GET /dlp/rules HTTP/1.1\r\n" + std::string(4000, 'c')), "");
}

TEST_F(DlpEndpoint, ScanFileAndIncidentRoutes) {
  const auto port = open(quick_);
  const std::string text = "TCKN 10000000146";
  auto raw = exchange(port, with_token("POST /dlp/scan-file",
                                       "X-Tarvexo-Filename: a.txt\r\nX-Tarvexo-Report: 1\r\nContent-Length: " +
                                           std::to_string(text.size()) + "\r\n") +
                                text);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(body_of(*raw).starts_with(R"({"action":"block","matched":true,"matches":[{"matched_count":1,)"))
      << *raw;

  const std::string json = R"({"filename":"a.txt","content_b64":"VENLTiAxMDAwMDAwMDE0Ng=="})";
  auto encoded = exchange(port, with_token("POST /dlp/scan-file", "Content-Type: Application/JSON\r\nContent-Length: " +
                                                                      std::to_string(json.size()) + "\r\n") +
                                    json);
  ASSERT_TRUE(encoded);
  EXPECT_NE(body_of(*encoded).find(R"("rule_type":"tckn")"), std::string::npos) << *encoded;

  auto half = exchange(port, with_token("POST /dlp/scan-file", "Content-Length: 1000\r\n") + "0123456789", true);
  ASSERT_TRUE(half);
  EXPECT_EQ(body_of(*half), R"({"error":"incomplete_body"})");

  const std::string incident = R"({"channel":"ai","action":"blocked","rule_type":"tckn"})";
  auto queued = exchange(port, with_token("POST /dlp/incident", "Content-Length: " +
                                                                   std::to_string(incident.size()) + "\r\n") +
                                   incident);
  ASSERT_TRUE(queued);
  EXPECT_EQ(body_of(*queued), R"({"ok":true})");
  auto incidents = drain_dlp_incidents(*sources_.incidents);
  ASSERT_EQ(incidents.size(), 2u);
  EXPECT_EQ(incidents[0].channel, "cloud");
  EXPECT_EQ(incidents[1].channel, "ai");

  const std::string big = std::string(16384, ' ');
  auto too_large = exchange(port, with_token("POST /dlp/incident", "X-Pad: " + std::string(4000, 'p') +
                                                                       "\r\nContent-Length: 16384\r\n") +
                                      big);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(body_of(*too_large), R"({"error":"too_large"})");
}

TEST_F(DlpEndpoint, NinthConnectionIsClosedUntilAPermitComesBack) {
  const auto port = open({.port = 0, .request_deadline = 30s, .write_deadline = 1s});
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(test::connect_loopback(port));
    ASSERT_GE(held.back(), 0);
  }
  const int ninth = test::connect_loopback(port);
  ASSERT_GE(ninth, 0);
  EXPECT_EQ(read_until_closed(ninth, 3000ms), "");
  ::close(ninth);
  // The eight are still open: none of them was answered or closed.
  pollfd first{held[0], POLLIN, 0};
  EXPECT_EQ(::poll(&first, 1, 100), 0);

  ::close(held[0]);
  held.erase(held.begin());
  std::optional<std::string> served;
  EXPECT_TRUE(test::eventually(
      [&] {
        served = exchange(port, "GET /dlp/rules HTTP/1.1\r\n\r\n");
        return served && !served->empty();
      },
      3000ms, 50ms));
  for (int fd : held) ::close(fd);
}

TEST_F(DlpEndpoint, BusyPortAtTheFirstStartIsOpenedAtALaterOne) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  DlpServiceSettings settings;
  settings.endpoint = quick_;
  settings.endpoint.port = port;
  auto dlp = test::make_test_dlp_service(runtime_.executor(), "/nonexistent", "/", std::move(settings));
  auto start_on_pool = [&] { start_dlp_browser_endpoint(*dlp); };
  ASSERT_TRUE(runtime_.run_until_complete(run_blocking(start_on_pool), 5s));
  EXPECT_FALSE(dlp->endpoint_started.load());

  ::close(blocker);
  ASSERT_TRUE(runtime_.run_until_complete(run_blocking(start_on_pool), 5s));
  EXPECT_TRUE(dlp->endpoint_started.load());
  ASSERT_TRUE(runtime_.run_until_complete(run_blocking(start_on_pool), 5s));
  EXPECT_EQ(dlp->tasks->running(), 1u) << "one listener, however often it is started";
  auto reply = exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 204"));
  ASSERT_TRUE(runtime_.run_until_complete(stop_dlp_service(*dlp), 5s));
}

// Lowers this process's descriptor limit and takes every descriptor left under it,
// so that the next accept fails with EMFILE; gives all back when dropped.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(probe) + kSpare;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  static constexpr rlim_t kSpare = 16;
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

TEST_F(DlpEndpoint, ServesAgainAfterADescriptorShortage) {
  TARVEXO_RUN_WHERE_DESCRIPTORS_RUN_OUT();
  const auto port = open(quick_);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  std::optional<std::string> while_short;
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    // Connecting takes no new descriptor here, but accepting it does: the endpoint's
    // accept fails with EMFILE while the shortage lasts.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_all(client, "OPTIONS / HTTP/1.1\r\n\r\n");
    while_short = read_until_closed(client, 300ms);
  }
  EXPECT_FALSE(while_short) << "the connection was served while no descriptor was free";
  // The waiting connection is taken once descriptors are free again, and so are new ones.
  auto waited = read_until_closed(client);
  ::close(client);
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->starts_with("HTTP/1.1 204")) << *waited;
  auto fresh = exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->starts_with("HTTP/1.1 204")) << *fresh;
}

}  // namespace
}  // namespace tarvexo::dlp
