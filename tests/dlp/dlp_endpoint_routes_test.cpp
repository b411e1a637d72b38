#include "dlp/dlp_endpoint_routes.hpp"

#include <gtest/gtest.h>

#include "dlp/dlp_endpoint_request.hpp"
#include "support/scoped_env.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kCards = "Kart 4111 1111 1111 1111 ve 5555 5555 5555 4444";

class DlpRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("USERNAME", "ayse").unset("USER");
    policy_.enabled = true;
    policy_.browser_dlp_enabled = true;
  }
  test::ScopedEnv env_;
  DlpPolicyConfig policy_;
  DlpIncidentQueue incidents_;
};

TEST_F(DlpRoutes, SizeBoundsComeBeforeAnyRead) {
  EXPECT_EQ(check_scan_file_length(0)->body, kInvalidSize.body);
  EXPECT_FALSE(check_scan_file_length(1));
  EXPECT_FALSE(check_scan_file_length(8388608));
  EXPECT_EQ(check_scan_file_length(8388609)->status, "413 Payload Too Large");
  EXPECT_FALSE(check_incident_length(0, 100));
  EXPECT_FALSE(check_incident_length(16384, 4096));
  EXPECT_TRUE(check_incident_length(16384, 4100));
  EXPECT_TRUE(check_incident_length(16385, 10));
}

TEST_F(DlpRoutes, ScanFileContentFromJsonOrRawBytes) {
  struct Case {
    std::string body;
    std::string_view content_type;
    std::optional<std::string_view> error;
    std::string_view bytes;
    std::string_view filename;
    bool report;
  };
  const Case cases[] = {
      {R"({"content_b64":"\naGk=\r\n","report":true})", "application/json; charset=utf-8", {}, "hi", "hdr.txt",
       true},
      {R"({"content_b64":"aGk=","filename":"own.txt"})", "application/json", {}, "hi", "own.txt", false},
      {R"({"content_b64":"aG\nk="})", "application/json", kInvalidBase64.body, "", "", false},
      {R"({"content_b64":"aGk"})", "application/json", kInvalidBase64.body, "", "", false},
      {R"({"content_b64":"aGl="})", "application/json", kInvalidBase64.body, "", "", false},
      {R"({"report":null})", "application/json", kInvalidJson.body, "", "", false},
      {R"({"filename":null})", "application/json", kInvalidJson.body, "", "", false},
      {R"({"filename":"a","filename":"b"})", "application/json", kInvalidJson.body, "", "", false},
      {R"(["a.txt"])", "application/json", kInvalidJson.body, "", "", false},
      {R"({"content_b64":"aGk="})", "text/plain", {}, R"({"content_b64":"aGk="})", "hdr.txt", false},
  };
  for (const Case& c : cases) {
    auto content = read_scan_file_content(c.body, c.content_type, "hdr.txt", "host", "ai", false);
    if (c.error) {
      ASSERT_FALSE(content) << c.body;
      EXPECT_EQ(content.error().body, *c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(content) << c.body;
    EXPECT_EQ(content->bytes, c.bytes);
    EXPECT_EQ(content->filename, c.filename);
    EXPECT_EQ(content->report, c.report);
    EXPECT_EQ(content->channel, "ai");
  }
}

TEST_F(DlpRoutes, UploadActionByChannelAndPolicy) {
  struct Case {
    std::string_view channel;
    bool browser;
    bool ai;
    std::string_view browser_action;
    std::string_view ai_action;
    std::string_view normalized;
    std::string_view action;
  };
  const Case cases[] = {
      {"webmail", true, false, "Audit", "coach", "webmail", "audit"},
      {"webmail", true, false, " audit", "coach", "webmail", "block"},
      {"webmail", true, false, "warn", "coach", "webmail", "block"},
      {"AI ", true, true, "block", " MASK ", "ai", "mask"},
      {"ai", true, true, "block", "allow", "ai", "coach"},
      {"ai", true, false, "audit", "mask", "ai", "audit"},
      {"ai", false, false, "block", "mask", "ai", "audit"},
      {"", true, false, "block", "mask", "cloud", "block"},
      {"ftp", true, false, "block", "mask", "cloud", "block"},
  };
  for (const Case& c : cases) {
    DlpPolicyConfig policy;
    policy.browser_dlp_enabled = c.browser;
    policy.ai_governance_enabled = c.ai;
    policy.browser_action = c.browser_action;
    policy.ai_action = c.ai_action;
    const std::string channel = normalize_dlp_channel(c.channel);
    EXPECT_EQ(channel, c.normalized) << c.channel;
    EXPECT_EQ(decide_dlp_upload_action(channel, policy), c.action) << c.channel << " " << c.browser_action;
  }
}

TEST_F(DlpRoutes, ScanDecisionAndItsIncident) {
  auto reply = decide_scan_file_request(kCards, "kartlar.txt", "  mail.example ", "webmail", true, policy_, incidents_);
  EXPECT_EQ(reply["action"], "block");
  EXPECT_EQ(reply["matched"], true);
  ASSERT_EQ(reply["matches"].size(), 1u);
  EXPECT_EQ(reply["matches"][0]["rule_type"], "credit_card");
  EXPECT_FALSE(reply.contains("unsupported"));
  auto incidents = drain_dlp_incidents(incidents_);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].channel, "webmail");
  EXPECT_EQ(incidents[0].action, "blocked");
  EXPECT_EQ(incidents[0].matched_count, 2u);
  EXPECT_EQ(incidents[0].target, "mail.example \u00B7 kartlar.txt");
  EXPECT_EQ(incidents[0].user_name, "ayse");
  EXPECT_EQ(json::dump_compact(*incidents[0].metadata), R"({"ai_host":"mail.example","filename":"kartlar.txt"})");
}

TEST_F(DlpRoutes, FindingsInDetectorOrderWithSummedCount) {
  const std::string text = std::string(kCards) + " TCKN 10000000146 10000000146 10000000146";
  auto reply = decide_scan_file_request(text, "a.txt", "", "cloud", true, policy_, incidents_);
  ASSERT_EQ(reply["matches"].size(), 2u);
  EXPECT_EQ(reply["matches"][0]["rule_type"], "tckn");
  EXPECT_EQ(reply["matches"][0]["matched_count"], 3);
  auto incidents = drain_dlp_incidents(incidents_);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].rule_type, "tckn");
  EXPECT_EQ(incidents[0].matched_count, 5u);
  EXPECT_EQ(incidents[0].target, "a.txt");
}

TEST_F(DlpRoutes, ScanDecisionsThatQueueNothing) {
  DlpPolicyConfig off = policy_;
  off.enabled = false;
  const std::string allow = R"({"action":"allow","matched":false,"matches":[]})";
  EXPECT_EQ(json::dump_compact(decide_scan_file_request(kCards, "a.txt", "", "", true, off, incidents_)), allow);
  EXPECT_EQ(json::dump_compact(decide_scan_file_request("nothing here", "a.txt", "", "", true, policy_, incidents_)), allow);
  EXPECT_TRUE(json::dump_compact(decide_scan_file_request(kCards, "a.txt", "", "", false, policy_, incidents_))
                  .starts_with(R"({"action":"block")"));
  EXPECT_EQ(json::dump_compact(decide_scan_file_request("\x01\x02\x03", "a.exe", "", "", true, policy_, incidents_)),
            R"({"action":"allow","matched":false,"matches":[],"unsupported":true})");
  EXPECT_TRUE(drain_dlp_incidents(incidents_).empty());
}

TEST_F(DlpRoutes, IncidentBodies) {
  struct Case {
    std::string_view body;
    bool valid;
    std::string_view channel;
    std::string_view action;
    std::string_view rule_type;
    std::string_view severity;
    std::uint64_t matched_count;
  };
  const Case cases[] = {
      {R"( {"channel":" WebMail ","action":"block","matched_count":0} )", true, "webmail", "audited", "dlp",
       "high", 1},
      {R"({"action":" Masked","rule_type":"   ","severity":"low","matched_count":7})", true, "cloud", "masked", "",
       "low", 7},
      {R"({"matched_count":-1})", false, "", "", "", "", 0},
      {R"({"matched_count":2.5})", false, "", "", "", "", 0},
      {R"({"matched_count":1e2})", false, "", "", "", "", 0},
      {R"({"target":null})", false, "", "", "", "", 0},
      {R"({"a":1,"a":2})", false, "", "", "", "", 0},
      {R"({} x)", false, "", "", "", "", 0},
      {"", false, "", "", "", "", 0},
      {R"({"metadata":null,"unknown":[1,2]})", true, "cloud", "audited", "dlp", "high", 1},
  };
  for (const Case& c : cases) {
    auto incident = read_browser_incident(c.body);
    ASSERT_EQ(incident.has_value(), c.valid) << c.body;
    if (!c.valid) continue;
    EXPECT_EQ(incident->channel, c.channel) << c.body;
    EXPECT_EQ(incident->action, c.action) << c.body;
    EXPECT_EQ(incident->rule_type, c.rule_type) << c.body;
    EXPECT_EQ(incident->severity, c.severity) << c.body;
    EXPECT_EQ(incident->matched_count, c.matched_count) << c.body;
    EXPECT_EQ(incident->user_name, "ayse");
  }
}

TEST_F(DlpRoutes, MetadataIsCleanedAndBounded) {
  json::Value twelve = json::Value::object();
  for (int i = 0; i < 12; ++i) twelve["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "v";
  auto kept = sanitize_incident_metadata(twelve);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 10u);
  EXPECT_TRUE(kept->contains("k09"));
  EXPECT_FALSE(kept->contains("k10"));

  auto mixed = sanitize_incident_metadata(json::parse(
      R"({"\u0001":"x","b":true,"c":3.5,"d":null,"e":[1],"f":{},"g":" a\nb "})").value());
  EXPECT_EQ(json::dump_compact(*mixed), R"({"b":true,"c":3.5,"g":"a b"})");

  EXPECT_FALSE(sanitize_incident_metadata(json::Value::array({1, 2})));
  EXPECT_FALSE(sanitize_incident_metadata(json::Value::object()));
  EXPECT_FALSE(sanitize_incident_metadata(std::nullopt));
  json::Value big = json::Value::object();
  for (int i = 0; i < 7; ++i) big["k" + std::to_string(i)] = std::string(170, 'x');
  EXPECT_FALSE(sanitize_incident_metadata(big));
}

TEST(DlpUserName, UsernameThenUserWhenValidUtf8) {
  test::ScopedEnv env;
  env.set("USERNAME", "\xff").set("USER", "mehmet");
  EXPECT_EQ(current_user_name(), "mehmet");
  env.unset("USER");
  EXPECT_EQ(current_user_name(), "");
}

}  // namespace
}  // namespace tarvexo::dlp
