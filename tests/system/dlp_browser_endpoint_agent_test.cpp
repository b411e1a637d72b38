// The local DLP endpoint through the whole agent: the fake portal hands a DLP policy,
// curl plays the browser extension on 127.0.0.1:19469, and an incident it reports
// leaves with the next full report.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "dlp/dlp_policy.hpp"
#include "host/command_runner.hpp"
#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "support/agent_process.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fake_portal.hpp"
#include "support/loopback_client.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kExtensionToken = "uzanti-jetonu-7";
constexpr std::string_view kBase = "http://127.0.0.1:19469";

// Headers and body of one curl request, as received.
std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-i", "--max-time", "10"});
  auto run = run_command_capturing_output({.program = "curl", .args = std::move(args)}, 20, 1 << 20);
  EXPECT_TRUE(run.exited_normally) << run.stdout_bytes;
  return run.stdout_bytes;
}

std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::vector<std::string> token_header() { return {"-H", "X-Tarvexo-Dlp-Token: " + std::string(kExtensionToken)}; }

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool report_carries_incident(const test::FakePortal& portal, std::string_view rule_type) {
  for (const auto& request : portal.requests_to(portal::kEnrollPath)) {
    if (!request.json) continue;
    const auto* incidents = json::find_member(*request.json, "dlp_incidents");
    if (incidents == nullptr || !incidents->is_array()) continue;
    for (const auto& incident : *incidents) {
      if (json::string_member(incident, "rule_type") == rule_type) return true;
    }
  }
  return false;
}

// Enrols the agent with the portal and scripts the portal's next reply to hand a
// policy with browser protection on (and these blocked domains); `env` is the
// environment the daemon then runs with.
void enrol_and_hand_browser_policy(test::FakePortal& portal, std::vector<std::string>& env,
                                   const test::PrivateSystemDirs& dirs,
                                   std::vector<std::string> blocked_cloud_domains = {}) {
  env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--mode", "full", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch())
                .status,
            0);
  dlp::DlpPolicyConfig policy;
  policy.enabled = true;
  policy.browser_dlp_enabled = true;
  policy.browser_dlp_token = std::string(kExtensionToken);
  policy.blocked_cloud_domains = std::move(blocked_cloud_domains);
  portal::EnrollReply handed;
  handed.fast_poll_secs = 2;
  handed.dlp_policy = policy;
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::reply(handed));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
}

TEST(AgentDlpEndpoint, ServesTheBrowserExtensionUnderTheHandedPolicy) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  // The policy's host step rewrites the private /etc/hosts; it starts from the test's own.
  test::write_text_file("/etc/hosts", "127.0.0.1 localhost\n");
  test::FakePortal portal(test::FakePortal::Transport::http);
  std::vector<std::string> env;
  enrol_and_hand_browser_policy(portal, env, dirs, {"box.example"});
  if (HasFatalFailure()) return;
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([] { return test::accepts_tcp(19469); }, 60s, 50ms)) << daemon.standard_error();

  const std::string rules = curl(with({std::string(kBase) + "/dlp/rules?v=2"}, token_header()));
  EXPECT_TRUE(rules.starts_with("HTTP/1.1 200 OK")) << rules;
  EXPECT_NE(body_of(rules).find(R"("blocked_cloud_domains":["box.example"])"), std::string::npos) << rules;
  EXPECT_EQ(body_of(rules).find(std::string(kExtensionToken)), std::string::npos);

  const std::string extension = curl({"-X", "OPTIONS", "-H", "Origin: chrome-extension://abcdef",
                                      std::string(kBase) + "/dlp/scan-file"});
  EXPECT_TRUE(extension.starts_with("HTTP/1.1 204 No Content")) << extension;
  EXPECT_NE(extension.find("Access-Control-Allow-Origin: chrome-extension://abcdef\r\n"), std::string::npos);
  const std::string page = curl({"-X", "OPTIONS", "-H", "Origin: https://mail.example", std::string(kBase) + "/"});
  EXPECT_TRUE(page.starts_with("HTTP/1.1 204 No Content")) << page;
  EXPECT_EQ(page.find("Access-Control"), std::string::npos);

  const std::string bad_token =
      curl({"-H", "X-Tarvexo-Dlp-Token: wrong", std::string(kBase) + "/dlp/rules"});
  EXPECT_TRUE(bad_token.starts_with("HTTP/1.1 403 Forbidden")) << bad_token;
  const std::string unknown = curl({std::string(kBase) + "/nowhere"});
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 403 Forbidden")) << unknown;

  const std::string raw = curl(with({"--data-binary", "TCKN 10000000146", "-H", "Content-Type: text/plain",
                                     "-H", "X-Tarvexo-Filename: liste.txt", std::string(kBase) + "/dlp/scan-file"},
                                    token_header()));
  EXPECT_TRUE(body_of(raw).starts_with(R"({"action":"block","matched":true,)")) << raw;
  const std::string encoded =
      curl(with({"--data-binary", R"({"filename":"liste.txt","content_b64":"VENLTiAxMDAwMDAwMDE0Ng=="})", "-H",
                 "Content-Type: application/json", std::string(kBase) + "/dlp/scan-file"},
                token_header()));
  EXPECT_NE(body_of(encoded).find(R"("rule_type":"tckn")"), std::string::npos) << encoded;

  const std::string incident =
      curl(with({"--data-binary", R"({"channel":"ai","action":"blocked","rule_type":"uzanti_kurali"})", "-H",
                 "Content-Type: application/json", std::string(kBase) + "/dlp/incident"},
                token_header()));
  EXPECT_EQ(body_of(incident), R"({"ok":true})") << incident;

  // A refresh asks for a full report at the next check-in; it carries the incident.
  portal.script(std::string(portal::kEnrollPath),
                test::FakePortal::fast_poll_reply(
                    {test::signed_task(device, 41, "collect_inventory", "{}", unix_time_now_secs() + 3600)}));
  EXPECT_TRUE(test::eventually([&] { return report_carries_incident(portal, "uzanti_kurali"); }, 60s, 100ms))
      << daemon.standard_error();

  // Switched off, the running endpoint answers the rules with the disabled document.
  portal::EnrollReply off;
  off.fast_poll_secs = 2;
  off.dlp_policy = dlp::DlpPolicyConfig{};
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::reply(off));
  std::string disabled;
  EXPECT_TRUE(test::eventually(
      [&] {
        disabled = body_of(curl({std::string(kBase) + "/dlp/rules"}));
        return disabled.size() == 95;
      },
      30s, 200ms))
      << disabled;

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
}

// The PDFs that common writers make (tests/dlp/documents/pdf) posted as a browser
// upload: each reply names the identity, IBAN and card numbers the page shows.
TEST(AgentDlpEndpoint, ScanFileReadsThePdfsOfCommonWriters) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::write_text_file("/etc/hosts", "127.0.0.1 localhost\n");
  test::FakePortal portal(test::FakePortal::Transport::http);
  std::vector<std::string> env;
  enrol_and_hand_browser_policy(portal, env, dirs);
  if (HasFatalFailure()) return;

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([] { return test::accepts_tcp(19469); }, 60s, 50ms)) << daemon.standard_error();
  const std::string dir = TARVEXO_TEST_DATA_DIR "/dlp/documents/pdf/";
  for (const char* name : {"libreoffice.pdf", "reportlab.pdf", "cairo.pdf", "ghostscript.pdf", "chromium.pdf",
                           "qpdf_object_streams.pdf"}) {
    SCOPED_TRACE(name);
    const std::string reply =
        curl(with({"--data-binary", "@" + dir + name, "-H", "Content-Type: application/pdf", "-H",
                   std::string("X-Tarvexo-Filename: ") + name, std::string(kBase) + "/dlp/scan-file"},
                  token_header()));
    const std::string body = body_of(reply);
    EXPECT_TRUE(body.starts_with(R"({"action":"block","matched":true,)")) << reply;
    EXPECT_NE(body.find(R"("rule_type":"tckn","sample_redacted":"100******46")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("rule_type":"tr_iban","sample_redacted":"TR33 **** **** **** 1326")"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("rule_type":"credit_card","sample_redacted":"4111********1111")"), std::string::npos)
        << body;
  }
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
}

// Everything the peer sends until it closes; none when nothing has come within the
// limit.
std::optional<std::string> reply_within(int fd, std::chrono::milliseconds limit) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      return received.empty() ? std::nullopt : std::optional(received);
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// A passing shortage of descriptors in the agent does not close the browser's
// endpoint: a connection that arrives meanwhile waits, and is served, with the
// connections after it, once descriptors are free again.
TEST(AgentDlpEndpoint, ServesAgainAfterTheAgentRanOutOfDescriptors) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::write_text_file("/etc/hosts", "127.0.0.1 localhost\n");
  test::FakePortal portal(test::FakePortal::Transport::http);
  std::vector<std::string> env;
  enrol_and_hand_browser_policy(portal, env, dirs);
  if (HasFatalFailure()) return;
  test::set_environment_variable(env, "UBSAN_OPTIONS", test::descriptor_shortage_ubsan_options());

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([] { return test::accepts_tcp(19469); }, 60s, 50ms)) << daemon.standard_error();
  // The listener takes connections into its queue as soon as it listens; one served
  // exchange shows that the endpoint's accept loop runs too.
  const std::string_view request = "OPTIONS / HTTP/1.1\r\n\r\n";
  const int first = test::connect_loopback(19469);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const auto served = reply_within(first, 30s);
  ::close(first);
  ASSERT_TRUE(served && served->starts_with("HTTP/1.1 204 No Content")) << served.value_or("") << daemon.standard_error();

  // Below the three standard descriptors every new one fails with EMFILE, the
  // accepted connection's included; those open stay open.
  rlimit saved{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit shortage = saved;
  shortage.rlim_cur = 3;
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &shortage, nullptr), 0);

  const int client = test::connect_loopback(19469);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_FALSE(reply_within(client, 500ms)) << "served while the agent had no descriptor to accept it\n"
                                            << daemon.standard_error();

  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  const auto waited = reply_within(client, 10s);
  ::close(client);
  ASSERT_TRUE(waited) << daemon.standard_error();
  EXPECT_TRUE(waited->starts_with("HTTP/1.1 204 No Content")) << *waited << daemon.standard_error();
  const std::string rules = curl(with({std::string(kBase) + "/dlp/rules"}, token_header()));
  EXPECT_TRUE(rules.starts_with("HTTP/1.1 200 OK")) << rules;
  EXPECT_EQ(daemon.standard_error().find("stopped accepting"), std::string::npos) << daemon.standard_error();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);
}

}  // namespace
}  // namespace tarvexo
