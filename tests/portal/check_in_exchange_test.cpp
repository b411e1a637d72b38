// Check-ins against the fake portal: what goes over the wire and how each answer
// ends the exchange.
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/runtime.hpp"
#include "policy/signed_policy.hpp"
#include "trust/builtin_keys.hpp"
#include "portal/check_in.hpp"
#include "portal/full_report.hpp"
#include "trust/identity.hpp"
#include "host/portal_contact.hpp"
#include "trust/task_keyring.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;

constexpr std::string_view kKey = "ABCDEFGHJKLMNPQRSTUV";
constexpr std::string_view kDevice = "123456789";
constexpr std::string_view kEnroll = "/api/v1/enroll";

json::Value quick_report() {
  return {{"key", kKey}, {"device_id", kDevice}, {"heartbeat", true}, {"agent_mode", "siem"}};
}

class CheckInExchangeTest : public ::testing::Test {
 protected:
  CheckInExchangeTest() { env_.set("TARVEXO_CONFIG_DIR", dir_.path().string()); }

  CheckInOutcome check_in(FakePortal& portal, json::Value report,
                          std::shared_ptr<const HostKey> key = test::test_host_key()) {
    return check_in_at(portal.client(), portal.url(kEnroll), std::move(report), std::move(key));
  }

  CheckInOutcome check_in_at(SharedHttpClient client, std::string url, json::Value report,
                             std::shared_ptr<const HostKey> key = test::test_host_key()) {
    Runtime runtime;
    auto outcome = runtime.run_until_complete(
        portal_check_in(std::move(client), std::move(url), std::move(report), std::string(kKey),
                        std::string(kDevice), std::move(key)),
        90s);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    return outcome ? std::move(*outcome) : CheckInOutcome{};
  }

  test::TempDir dir_;
  test::CleanDirectoryEnv env_;
};

TEST_F(CheckInExchangeTest, SignedCheckInCarriesTheThreeItemsAndVerifies) {
  FakePortal portal;
  const std::int64_t now = 1'700'000'000;
  EnrollReply reply;
  reply.tasks = {test::signed_task(kDevice, 7, "collect_inventory", "{}", now + 600)};
  reply.agent_policy = test::signed_policy(kDevice, "v5", R"({"version":"v5"})", now + 3600);
  reply.fast_poll_secs = 4;
  portal.script(std::string(kEnroll), FakePortal::reply(reply));

  const CheckInOutcome outcome = check_in(portal, quick_report());

  auto requests = portal.requests_to(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  ASSERT_TRUE(request.check.ok) << request.check.problem;
  EXPECT_TRUE(request.check.is_signed);
  ASSERT_TRUE(request.json);
  json::Value sent = *request.json;
  EXPECT_EQ(sent["auth_ts"], request.check.auth_ts);
  for (auto item : {"agent_pubkey", "auth_ts", "auth_sig"}) EXPECT_EQ(sent.erase(item), 1u);
  EXPECT_EQ(sent, quick_report());

  ASSERT_TRUE(outcome.accepted());
  EXPECT_TRUE(portal_reachable());
  EXPECT_EQ(outcome.reply.fast_poll_secs, 4u);
  // The signed parts survive the trip and pass the agent's own checks.
  ASSERT_EQ(outcome.reply.tasks.size(), 1u);
  const auto ring = trust::builtin_task_keys({});
  EXPECT_TRUE(trust::verify_task_signature(ring.entries.at(0).key, kDevice, outcome.reply.tasks[0], now));
  ASSERT_TRUE(outcome.reply.agent_policy);
  EXPECT_TRUE(policy::verify_signed_policy(ring.entries, kDevice, *outcome.reply.agent_policy, now));
}

TEST_F(CheckInExchangeTest, WithoutHostKeyTheBodyGoesUnsignedWithContentTypeOnly) {
  FakePortal portal(FakePortal::Transport::http);
  const CheckInOutcome outcome = check_in(portal, quick_report(), nullptr);
  EXPECT_TRUE(outcome.accepted());
  auto requests = portal.requests_to(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].check.is_signed);
  EXPECT_EQ(requests[0].body, json::dump_compact(quick_report()));
  std::vector<std::string> agent_headers;
  for (const auto& [name, value] : requests[0].headers) {
    if (name.starts_with("X-") || name == "Content-Type") agent_headers.push_back(name + ": " + value);
  }
  EXPECT_EQ(agent_headers, std::vector<std::string>{"Content-Type: application/json"});
}

TEST_F(CheckInExchangeTest, AReportSignedByItsBuilderGetsFreshItems) {
  FakePortal portal;
  json::Value report = quick_report();
  trust::add_request_auth_fields_at(report, test::test_host_key().get(), kKey, kDevice, 1000);
  check_in(portal, report);
  auto requests = portal.requests_to(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].check.ok) << requests[0].check.problem;
  EXPECT_GT(requests[0].check.auth_ts, 1000);
}

TEST_F(CheckInExchangeTest, AnswersEndTheExchangeAsTheStatusSays) {
  FakePortal portal;
  struct Case {
    test::TestHttpResponse answer;
    CheckInOutcome::Kind kind;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {{204, {}, ""}, CheckInOutcome::Kind::accepted, std::nullopt},
      {{409, {}, "{}"}, CheckInOutcome::Kind::refused, "[enroll] portal refused: device limit reached"},
      {{404, {}, ""}, CheckInOutcome::Kind::refused, "[enroll] portal refused (404 Not Found)"},
      {{408, {}, ""}, CheckInOutcome::Kind::retry, "[enroll] portal answered 408 Request Timeout"},
      {{425, {}, ""}, CheckInOutcome::Kind::retry, "[enroll] portal answered 425 Too Early"},
      {{500, {}, "oops"}, CheckInOutcome::Kind::retry,
       "[enroll] portal answered 500 Internal Server Error"},
      {{200, {}, R"({"tasks":null})"}, CheckInOutcome::Kind::accepted,
       "[enroll] portal reply unreadable: not a check-in reply"},
  };
  for (const auto& c : cases) portal.script(std::string(kEnroll), c.answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    std::filesystem::remove(dir_ / "tarvexo.log");
    const CheckInOutcome outcome = check_in(portal, quick_report());
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_TRUE(outcome.reply.tasks.empty());
    if (c.line) {
      EXPECT_EQ(test::agent_log_lines(dir_ / "tarvexo.log"), std::vector<std::string>{*c.line});
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "tarvexo.log"));
    }
  }
}

TEST_F(CheckInExchangeTest, ARateLimitIsWaitedOutBeforeRetrying) {
  FakePortal portal;
  portal.script(std::string(kEnroll), {429, {{"Retry-After", "0"}}, ""});
  const auto started = std::chrono::steady_clock::now();
  const CheckInOutcome outcome = check_in(portal, quick_report());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(outcome.retry());
  EXPECT_EQ(test::agent_log_lines(dir_ / "tarvexo.log"),
            std::vector<std::string>{"[enroll] portal rate-limited (429), retrying in 5s"});
}

TEST_F(CheckInExchangeTest, AnOversizedReplyIsAcceptedEmptyAndLogged) {
  FakePortal portal;
  std::string huge = R"({"fast_poll_secs":3,"pad":")" + std::string(9 * 1024 * 1024, 'x') + "\"}";
  portal.script(std::string(kEnroll), {200, {{"Content-Type", "application/json"}}, huge});
  const CheckInOutcome outcome = check_in(portal, quick_report());
  EXPECT_TRUE(outcome.accepted());
  EXPECT_EQ(outcome.reply.fast_poll_secs, std::nullopt);
  EXPECT_EQ(test::agent_log_lines(dir_ / "tarvexo.log"),
            std::vector<std::string>{
                "[enroll] portal reply unreadable: response body exceeds 8388608 bytes"});
}

TEST_F(CheckInExchangeTest, A2xxAnswerWhoseBodyNeverArrivesIsStillAccepted) {
  FakePortal portal;
  test::TestHttpResponse cut = FakePortal::json_reply(json::Value{{"fast_poll_secs", 3}});
  cut.cut_after_headers = true;
  portal.script(std::string(kEnroll), cut);
  const CheckInOutcome outcome = check_in(portal, quick_report());
  EXPECT_TRUE(outcome.accepted());
  EXPECT_EQ(outcome.reply.fast_poll_secs, std::nullopt);
  EXPECT_TRUE(portal_reachable());
  auto lines = test::agent_log_lines(dir_ / "tarvexo.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[enroll] portal reply unreadable: ")) << lines[0];
}

TEST_F(CheckInExchangeTest, NoAnswerIsRetriedAtOnce) {
  std::string url;
  SharedHttpClient client;
  {
    FakePortal gone;
    url = gone.url(kEnroll);
    client = gone.client(5s);
  }
  const CheckInOutcome outcome = check_in_at(client, url, quick_report());
  EXPECT_TRUE(outcome.retry());
  auto lines = test::agent_log_lines(dir_ / "tarvexo.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[enroll] portal unreachable: ")) << lines[0];
}

TEST_F(CheckInExchangeTest, AnUnverifiableRequestIsRefusedByThePortal) {
  FakePortal portal;
  // A signed body changed after signing: its hash no longer matches.
  json::Value report = quick_report();
  auto prepared = trust::prepare_signed_post(report, test::test_host_key().get(), kKey, kDevice);
  ASSERT_TRUE(prepared);
  HttpRequest request;
  request.method = "POST";
  request.url = portal.url(kEnroll);
  request.headers = prepared->headers;
  request.body = prepared->body;
  request.body.replace(request.body.find("siem"), 4, "full");
  auto response = portal.client()->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(portal.requests()[0].check.problem, "body hash header missing or wrong");
}

}  // namespace
}  // namespace tarvexo::portal
