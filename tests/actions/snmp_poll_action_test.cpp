// The snmp_poll action's payload: defaults, clamps, and the answer without a host,
// which makes no traffic.

#include <gtest/gtest.h>

#include "actions/snmp_poll_action.hpp"

namespace tarvexo::actions {
namespace {

TEST(SnmpPollAction, PayloadIsReadWithItsDefaultsAndClamps) {
  auto read = [](const char* text) { return read_snmp_poll_payload(json::parse(text).value()); };
  EXPECT_EQ(read(R"({"host":" 10.0.0.5 ","port":0,"target_id":42,"community":""})"),
            (SnmpPollArguments{42, "10.0.0.5", 1, ""}));
  EXPECT_EQ(read(R"({"host":"h","port":70000,"target_id":-1})"), (SnmpPollArguments{std::nullopt, "h", 65535, "public"}));
  EXPECT_EQ(read(R"({"host":"h","port":-5,"target_id":1.5})"), (SnmpPollArguments{std::nullopt, "h", 161, "public"}));
  EXPECT_EQ(read(R"({"host":"h","port":"161","community":5})"), (SnmpPollArguments{std::nullopt, "h", 161, "public"}));
  EXPECT_EQ(read(R"({"host":"h","port":65535})").port, 65535);
  EXPECT_EQ(read_snmp_poll_payload(std::nullopt), SnmpPollArguments{});

  for (const char* missing : {R"({"host":"   "})", R"({"host":5,"target_id":3})", "[]", "null"}) {
    auto result = run_snmp_poll_action(json::parse(missing).value());
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with(R"({"error":"SNMP hedef adresi eksik.","status":"down","target_id":)"))
        << result.message;
  }
  EXPECT_EQ(run_snmp_poll_action(json::parse(R"({"host":"\t","target_id":3})").value()).message,
            R"({"error":"SNMP hedef adresi eksik.","status":"down","target_id":3})");
}

}  // namespace
}  // namespace tarvexo::actions
