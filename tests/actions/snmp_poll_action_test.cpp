// The snmp_poll action's payload: defaults, clamps, and the answer without a host,
// which makes no traffic; and its answer from a real snmpd in a private network
// namespace, which must hold what the net-snmp tools read from the same daemon.

#include <gtest/gtest.h>

#include "actions/snmp_poll_action.hpp"
#include "support/network_namespace.hpp"
#include "support/snmpd_peer.hpp"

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

TEST(SnmpPollAction, AnswersWhatSnmpgetReadsFromARealSnmpd) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  if (!test::snmpd_available()) GTEST_SKIP() << "snmpd and snmp are not installed (scripts/setup)";
  test::SnmpdPeer snmpd;
  ASSERT_TRUE(snmpd.ready()) << snmpd.log();
  // sysDescr and ifNumber.
  const auto expected = snmpd.snmpget({"-v2c", "-c", "public"}, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.1.0"});
  ASSERT_EQ(expected.size(), 2u) << snmpd.log();

  json::Value payload{{"host", " 127.0.0.1 "}, {"port", snmpd.settings().port}, {"target_id", 7}};
  auto result = run_snmp_poll_action(payload);
  ASSERT_TRUE(result.ok) << result.message;
  auto reply = json::parse(result.message).value();
  EXPECT_EQ(reply["status"], "up");
  EXPECT_EQ(reply["host"], "127.0.0.1");
  EXPECT_EQ(reply["target_id"], 7);
  EXPECT_EQ(reply["sys_descr"], expected[0]);
  EXPECT_EQ(reply["metrics"]["if_count"], std::stoll(expected[1]));
  EXPECT_TRUE(reply["metrics"]["rtt_ms"].is_number_unsigned());
  EXPECT_EQ(result.message, json::dump_compact(reply));  // compact, keys sorted
}

}  // namespace
}  // namespace tarvexo::actions
