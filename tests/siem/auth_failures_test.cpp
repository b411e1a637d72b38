#include "siem/auth_failures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvexo::siem {
namespace {

detection::SecurityEvent failed(std::optional<std::string> ip, std::optional<std::string> user = std::nullopt,
                     std::optional<std::uint32_t> count = std::nullopt) {
  detection::SecurityEvent e;
  e.rule_code = "auth_failed";
  e.source_ip = std::move(ip);
  e.username = std::move(user);
  e.count = count;
  e.summary = "as produced";
  return e;
}

// "10.0.007.1": distinct texts whose byte order is their number's order.
std::string address(int i) {
  std::string n = std::to_string(i);
  return "10.0." + std::string(3 - n.size(), '0') + n + ".1";
}

detection::SecurityEvent other(std::string summary) {
  detection::SecurityEvent e;
  e.rule_code = "user_created";
  e.summary = std::move(summary);
  return e;
}

TEST(AuthFailures, GroupsComeFirstInKeyOrderWithMergedSummaries) {
  EXPECT_TRUE(aggregate_auth_failures({}).empty());

  detection::SecurityEvent with_station = failed("10.0.0.9", "Bob");
  with_station.workstation = "WS1";
  detection::SecurityEvent late = failed("10.0.0.9", "bob", 3);
  late.occurred_at = "2026-12-16T13:00:00Z";
  late.sub_status = "0xC000006A";
  late.workstation = "other";

  auto out = aggregate_auth_failures({other("o1"), failed("FE80::1"), failed(std::nullopt), with_station,
                                      failed("fe80::1"), other("o2"), late, failed(std::nullopt),
                                      failed("192.0.2.1")});
  ASSERT_EQ(out.size(), 6u);
  // Keys: "" < "10.0.0.9" < "192.0.2.1" < "fe80::1".
  EXPECT_EQ(out[0].summary, "2 başarısız oturum açma denemesi: bilinmeyen kaynak");
  EXPECT_EQ(out[0].count, 2u);
  EXPECT_EQ(out[1].summary, "4 başarısız oturum açma denemesi: 10.0.0.9 (Bob) [WS1]");
  EXPECT_EQ(out[1].username, "Bob") << "the first spelling stays";
  EXPECT_EQ(out[1].workstation, "WS1");
  EXPECT_EQ(out[1].occurred_at, "2026-12-16T13:00:00Z");
  EXPECT_EQ(out[1].sub_status, "0xC000006A");
  EXPECT_EQ(out[2], failed("192.0.2.1")) << "a lone failure comes out unchanged";
  EXPECT_EQ(out[3].source_ip, "FE80::1");
  EXPECT_EQ(out[3].summary, "2 başarısız oturum açma denemesi: FE80::1");
  EXPECT_EQ(out[4].summary, "o1");
  EXPECT_EQ(out[5].summary, "o2");

  EXPECT_EQ(aggregate_auth_failures(out), out) << "idempotent";
}

TEST(AuthFailures, CountsSaturate) {
  auto out = aggregate_auth_failures({failed("a", std::nullopt, 4'294'967'000u), failed("a", std::nullopt, 4000u),
                                      failed("a")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].count, 4'294'967'295u);
}

TEST(AuthFailures, AtMostOneHundredEventsGroupsFirst) {
  std::vector<detection::SecurityEvent> events;
  for (int i = 0; i < 10; ++i) events.push_back(other("o" + std::to_string(i)));
  for (int i = 119; i >= 0; --i) events.push_back(failed(address(i)));
  auto out = aggregate_auth_failures(events);
  ASSERT_EQ(out.size(), kMaxPassEvents);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)].source_ip, address(i));
  EXPECT_EQ(aggregate_auth_failures(out), out);
}

}  // namespace
}  // namespace tarvexo::siem
