#include "detection/security_event.hpp"

#include <gtest/gtest.h>

namespace tarvexo::siem {
namespace {

TEST(SecurityEventRecord, RequiredFieldsOnly) {
  detection::SecurityEvent event;
  event.rule_code = "auth_failed";
  EXPECT_EQ(detection::security_event_queue_line(event), "{\"rule_code\":\"auth_failed\",\"summary\":\"\"}\n");
  auto read = detection::read_security_event_line(R"({"rule_code":"auth_failed","summary":""})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, event);
}

TEST(SecurityEventRecord, QueueLineInDeclarationOrderReportFormSorted) {
  detection::SecurityEvent event;
  event.rule_code = "network_honeypot_hit";
  event.channel = "Deception Honeypot";
  event.source_ip = "192.0.2.7";
  event.summary = "Honeypot tuzak portuna (2222/tcp) bağlantı tespit edildi: 192.0.2.7";
  event.severity = "high";
  event.mitre_id = "T1046";
  const std::string line = detection::security_event_queue_line(event);
  EXPECT_TRUE(line.starts_with("{\"rule_code\":"));
  EXPECT_TRUE(line.ends_with("\"mitre_id\":\"T1046\"}\n"));
  EXPECT_EQ(line.find("null"), std::string::npos);
  EXPECT_NE(line.find("bağlantı"), std::string::npos);

  const std::string report = json::dump_compact(detection::security_event_to_json(event));
  EXPECT_TRUE(report.starts_with("{\"channel\":"));
  EXPECT_LT(report.find("rule_code"), report.find("summary"));

  auto back = detection::read_security_event_line(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, event);
  EXPECT_EQ(detection::clone_security_event(event), event);
}

TEST(SecurityEventRecord, LineReading) {
  auto skipped = detection::read_security_event_line(
      R"( {"rule_code":"r","summary":"s","x":[1,{"y":2}],"channel":null} )");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->channel);
  EXPECT_EQ(detection::security_event_queue_line(*skipped), "{\"rule_code\":\"r\",\"summary\":\"s\"}\n");

  const char* unreadable[] = {
      "",
      R"({"rule_code":"r","summary":"s","pid":-1})",
      R"({"rule_code":"r","summary":"s","pid":1.5})",
      R"({"rule_code":"r","summary":"s","count":4294967296})",
      R"({"rule_code":"r"})",
      R"({"rule_code":"r","summary":"s"}{"rule_code":"r","summary":"s"})",
      R"({"rule_code":"r","summary":"s","summary":"t"})",
      R"({"rule_code":"r","summary":5})",
      R"(["r"])",
  };
  for (const char* line : unreadable) EXPECT_FALSE(detection::read_security_event_line(line)) << line;
}

}  // namespace
}  // namespace tarvexo::siem
