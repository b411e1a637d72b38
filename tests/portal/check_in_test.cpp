#include "portal/check_in.hpp"

#include <gtest/gtest.h>

#include "host/portal_contact.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::portal {
namespace {

using Kind = CheckInOutcome::Kind;
using std::chrono::seconds;

TEST(CheckInStatus, EachAnswerGivesItsOutcomeWaitAndLine) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    Kind kind;
    seconds wait;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {200, {}, Kind::accepted, seconds(0), {}},
      {204, {}, Kind::accepted, seconds(0), {}},
      {299, {}, Kind::accepted, seconds(0), {}},
      {409, {}, Kind::refused, seconds(0), "portal refused: device limit reached"},
      {429, {}, Kind::retry, seconds(15), "portal rate-limited (429), retrying in 15s"},
      {429, "+5", Kind::retry, seconds(5), "portal rate-limited (429), retrying in 5s"},
      {429, "0", Kind::retry, seconds(5), "portal rate-limited (429), retrying in 5s"},
      {429, "120", Kind::retry, seconds(60), "portal rate-limited (429), retrying in 60s"},
      {429, "+30", Kind::retry, seconds(30), "portal rate-limited (429), retrying in 30s"},
      {404, {}, Kind::refused, seconds(0), "portal refused (404 Not Found)"},
      {401, {}, Kind::refused, seconds(0), "portal refused (401 Unauthorized)"},
      {403, {}, Kind::refused, seconds(0), "portal refused (403 Forbidden)"},
      {499, {}, Kind::refused, seconds(0), "portal refused (499 <unknown status code>)"},
      {408, {}, Kind::retry, seconds(0), "portal answered 408 Request Timeout"},
      {425, {}, Kind::retry, seconds(0), "portal answered 425 Too Early"},
      {500, {}, Kind::retry, seconds(0), "portal answered 500 Internal Server Error"},
      {503, "30", Kind::retry, seconds(0), "portal answered 503 Service Unavailable"},
      {301, {}, Kind::retry, seconds(0), "portal answered 301 Moved Permanently"},
      {100, {}, Kind::retry, seconds(0), "portal answered 100 Continue"},
      {599, {}, Kind::retry, seconds(0), "portal answered 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    if (c.retry_after) headers.push_back({"Retry-After", *c.retry_after});
    const CheckInVerdict verdict = judge_check_in_answer(c.status, headers, std::string("{}"));
    SCOPED_TRACE(c.status);
    EXPECT_EQ(verdict.outcome.kind, c.kind);
    EXPECT_EQ(verdict.wait, c.wait);
    EXPECT_EQ(verdict.log_line, c.line);
    EXPECT_EQ(verdict.reached_portal, c.status >= 200 && c.status <= 299);
  }
}

TEST(CheckInStatus, TransportErrorRetriesAtOnce) {
  const CheckInVerdict verdict = judge_transport_error("Couldn't connect to server");
  EXPECT_TRUE(verdict.outcome.retry());
  EXPECT_EQ(verdict.wait, seconds(0));
  EXPECT_FALSE(verdict.reached_portal);
  EXPECT_EQ(verdict.log_line, "portal unreachable: Couldn't connect to server");
}

TEST(CheckInStatus, RetryAfterValues) {
  struct Case {
    std::string value;
    seconds delay;
  };
  const Case cases[] = {
      {"7", seconds(7)},       {"  7\t", seconds(7)},  {"+5", seconds(5)},
      {"4", seconds(5)},       {"60", seconds(60)},    {"61", seconds(60)},
      {"-5", seconds(15)},     {"+", seconds(15)},     {"-", seconds(15)},
      {"", seconds(15)},       {"   ", seconds(15)},   {"2.5", seconds(15)},
      {"++5", seconds(15)},    {"5s", seconds(15)},    {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(15)},
      {"18446744073709551615", seconds(60)},
      {"18446744073709551616", seconds(15)},
      {"3\xC2\xA0", seconds(15)},  // a byte outside visible ASCII
      {"3\n", seconds(15)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate_limit_delay({{"retry-after", c.value}}), c.delay) << "'" << c.value << "'";
  }
  EXPECT_EQ(rate_limit_delay({}), seconds(15));
  // The first header counts.
  EXPECT_EQ(rate_limit_delay({{"Retry-After", "x"}, {"Retry-After", "9"}}), seconds(15));
}

TEST(EnrollReplyReading, EverySectionIsRead) {
  const auto task = test::signed_task("123456789", 7, "collect_inventory", "{}", 1'700'000'600);
  json::Value body = {
      {"tasks", json::Value::array({json::to_json(task)})},
      {"fast_poll_secs", 3},
      {"network_probes", {{{"id", 1}, {"ip", "10.0.0.1"}, {"protocol", "tcp"}}}},
      {"agent_policy", {{"version", "v9"}, {"policy_json", "{}"}, {"exp", 5}, {"sig", "s"}}},
      {"software_center_url", "https://sc.example"},
      {"delivery_policy", {{"peer_cache_enabled", true}}},
      {"dlp_policy", {{"enabled", true}}},
      {"metering_rules", {"safari"}},
      {"unknown", {{"anything", nullptr}}},
  };
  auto reply = read_enroll_reply(json::dump_compact(body));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->tasks.size(), 1u);
  EXPECT_EQ(reply->tasks[0].id, 7u);
  EXPECT_EQ(reply->tasks[0].sig, task.sig);
  EXPECT_EQ(reply->fast_poll_secs, 3u);
  ASSERT_EQ(reply->network_probes.size(), 1u);
  EXPECT_EQ(reply->network_probes[0].port, 161);
  ASSERT_TRUE(reply->agent_policy);
  EXPECT_EQ(reply->agent_policy->version, "v9");
  EXPECT_EQ(reply->software_center_url, "https://sc.example");
  ASSERT_TRUE(reply->delivery_policy);
  EXPECT_TRUE(reply->delivery_policy->peer_cache_enabled);
  ASSERT_TRUE(reply->dlp_policy);
  EXPECT_TRUE(reply->dlp_policy->enabled);
  EXPECT_EQ(reply->metering_rules, std::vector<std::string>{"safari"});
}

TEST(EnrollReplyReading, WhatFitsAndWhatDoesNot) {
  struct Case {
    std::string_view body;
    bool readable;
  };
  const Case cases[] = {
      {"{}", true},
      {" \n{}\t", true},
      {R"({"fast_poll_secs":null,"agent_policy":null,"dlp_policy":null})", true},
      {R"({"delivery_policy":null,"software_center_url":null})", true},
      {R"({"extra":[1,{"x":null}],"other":null})", true},
      {R"({"tasks":null})", false},
      {R"({"network_probes":null})", false},
      {R"({"metering_rules":null})", false},
      {R"({"fast_poll_secs":-1})", false},
      {R"({"fast_poll_secs":2.5})", false},
      {R"({"fast_poll_secs":"5"})", false},
      {R"({"fast_poll_secs":1,"fast_poll_secs":2})", false},
      {R"({"extra":1,"extra":2})", false},
      {R"({} {})", false},
      {R"({}x)", false},
      {R"([])", false},
      {R"("text")", false},
      {"", false},
      {R"({"delivery_policy":{"peer_cache_port":65536}})", false},
      {R"({"dlp_policy":{"enabled":1}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_enroll_reply(c.body).has_value(), c.readable) << c.body;
  }
}

TEST(CheckInStatus, AnAcceptedAnswerWithoutAReadableReplyIsStillAccepted) {
  struct Case {
    AnswerBody body;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {std::string(""), {}},
      {std::string("  "), {}},
      {std::string(R"({"tasks":null,"fast_poll_secs":4})"),
       "portal reply unreadable: not a check-in reply"},
      {fail("body larger than 8388608 bytes"),
       "portal reply unreadable: body larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    const CheckInVerdict verdict = judge_check_in_answer(200, {}, c.body);
    EXPECT_TRUE(verdict.outcome.accepted());
    EXPECT_TRUE(verdict.reached_portal);
    EXPECT_EQ(verdict.outcome.reply.fast_poll_secs, std::nullopt);
    EXPECT_TRUE(verdict.outcome.reply.tasks.empty());
    EXPECT_EQ(verdict.log_line, c.line);
  }
  const CheckInVerdict good = judge_check_in_answer(200, {}, std::string(R"({"fast_poll_secs":4})"));
  EXPECT_EQ(good.outcome.reply.fast_poll_secs, 4u);
  EXPECT_EQ(good.log_line, std::nullopt);
}

TEST(CheckInStatus, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(408), "408 Request Timeout");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

TEST(CheckInStatus, RecordingWritesTheEnrollLineAndRaisesTheFlag) {
  test::TempDir dir;
  test::CleanDirectoryEnv env;
  env.set("TARVEXO_CONFIG_DIR", dir.path().string());
  record_check_in_verdict(judge_check_in_answer(409, {}, std::string()));
  record_check_in_verdict(judge_check_in_answer(200, {}, std::string("{}")));
  EXPECT_TRUE(portal_reachable());
  const std::string log = test::read_text_file(dir / "tarvexo.log");
  EXPECT_NE(log.find(" [enroll] portal refused: device limit reached\n"), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarvexo::portal
