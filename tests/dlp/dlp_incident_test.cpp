#include "dlp/dlp_incident.hpp"

#include <gtest/gtest.h>

namespace tarvexo::dlp {
namespace {

DlpIncident incident(int n) {
  DlpIncident i;
  i.channel = "clipboard";
  i.action = "masked";
  i.rule_type = "iban";
  i.severity = "high";
  i.target = "clipboard";
  i.matched_count = 1;
  i.sample_redacted = "TR** ****";
  i.user_name = "user" + std::to_string(n);
  i.occurred_at = static_cast<std::uint64_t>(n);
  return i;
}

std::vector<std::string> users(const std::vector<DlpIncident>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.user_name);
  return out;
}

std::vector<std::string> users(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back("user" + std::to_string(n));
  return out;
}

class DlpIncidentQueueTest : public ::testing::Test {
 protected:
  void push_range(int from, int to) {
    for (int n = from; n <= to; ++n) push_dlp_incident(queue_, incident(n));
  }
  DlpIncidentQueue queue_;
};

TEST_F(DlpIncidentQueueTest, KeepsTheNewestHundredInPushOrder) {
  push_range(1, 101);
  EXPECT_EQ(users(drain_dlp_incidents(queue_)), users(2, 101));
  EXPECT_TRUE(drain_dlp_incidents(queue_).empty());
}

TEST_F(DlpIncidentQueueTest, PutBackGoesInFrontOfLaterIncidents) {
  push_range(1, 3);
  auto drained = drain_dlp_incidents(queue_);
  push_range(4, 5);
  requeue_dlp_incidents(queue_, std::move(drained));
  EXPECT_EQ(users(drain_dlp_incidents(queue_)), users(1, 5));
}

TEST_F(DlpIncidentQueueTest, PutBackKeepsTheCapDroppingTheOldestGiven) {
  push_range(1, 10);
  auto drained = drain_dlp_incidents(queue_);
  push_range(11, 105);  // 95 queued meanwhile
  requeue_dlp_incidents(queue_, std::move(drained));
  auto expected = users(6, 10);
  auto later = users(11, 105);
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(users(drain_dlp_incidents(queue_)), expected);
}

TEST(DlpIncidentJson, MetadataOnlyWhenPresent) {
  DlpIncident i = incident(1);
  EXPECT_EQ(json::dump_compact(dlp_incident_to_json(i)),
            R"({"action":"masked","channel":"clipboard","matched_count":1,"occurred_at":1,)"
            R"("rule_type":"iban","sample_redacted":"TR** ****","severity":"high",)"
            R"("target":"clipboard","user_name":"user1"})");
  i.metadata = json::Value{{"url", "https://x"}};
  EXPECT_EQ(dlp_incident_to_json(i)["metadata"], (json::Value{{"url", "https://x"}}));
}

}  // namespace
}  // namespace tarvexo::dlp

namespace tarvexo::dlp {
namespace {

TEST(SanitizeTextField, ControlsBecomeBlanksEndsAreTrimmedAndTheCutIsByCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"tab, newline and C1 control", "\ta\nb\xC2\x85" "c\x7F", 100, "a b c"},
      {"four two-byte letters cut at 3", "\xC3\xA7\xC3\xB6\xC3\xBC\xC4\x9F", 3,
       "\xC3\xA7\xC3\xB6\xC3\xBC"},
      {"only controls", std::string("\x01\x02\x1F\xC2\x80", 5), 10, ""},
      {"Unicode blanks trimmed", "\xC2\xA0 kullan\xC4\xB1" "c\xC4\xB1\xE3\x80\x80", 20,
       "kullan\xC4\xB1" "c\xC4\xB1"},
      {"NUL inside", std::string("a\0b", 3), 10, "a b"},
      {"not UTF-8", "x\xFFy", 10, "x\xEF\xBF\xBDy"},
      {"zero limit", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_text_field(c.text, c.limit), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvexo::dlp
