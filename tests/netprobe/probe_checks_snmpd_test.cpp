// The probe checks against a real snmpd in a private network namespace, its values
// pinned with override lines: what a pass reports must be what snmpget reads.

#include <gtest/gtest.h>

#include "netprobe/probe_checks.hpp"
#include "netprobe/snmp_test_device.hpp"
#include "netprobe/udp_exchange.hpp"
#include "support/network_namespace.hpp"
#include "support/snmpd_peer.hpp"

namespace tarvexo::netprobe {
namespace {

constexpr std::uint16_t kPort = 16191;

::tarvexo::test::SnmpdSettings device_settings() {
  ::tarvexo::test::SnmpdSettings settings;
  settings.port = kPort;
  settings.extra_config = {
      "override .1.3.6.1.2.1.33.1.2.4.0 integer 87",
      "override .1.3.6.1.2.1.33.1.2.7.0 integer 151",
      "override .1.3.6.1.2.1.33.1.2.3.0 integer 42",
      "override .1.3.6.1.2.1.33.1.4.4.1.5.1 integer 35",
      "override .1.3.6.1.2.1.25.3.5.1.1.1 integer 3",
      "override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 4242",
      "override .1.3.6.1.2.1.1.3.0 timeticks 123456",
      "createUser plainuser",
      "rouser plainuser noauth",
  };
  return settings;
}

AssignedNetworkProbe assignment(std::uint64_t id, std::string protocol, std::string template_name) {
  AssignedNetworkProbe probe;
  probe.id = id;
  probe.ip = "127.0.0.1";
  probe.port = kPort;
  probe.protocol = std::move(protocol);
  probe.template_name = std::move(template_name);
  return probe;
}

std::int64_t number(const std::string& text) { return std::stoll(text); }

TEST(ProbeChecksSnmpd, V2cAndV3ReadTheTemplatesSnmpgetConfirms) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  if (!::tarvexo::test::snmpd_available()) GTEST_SKIP() << "snmpd and snmp are not installed (scripts/setup)";
  ::tarvexo::test::SnmpdPeer snmpd(device_settings());
  ASSERT_TRUE(snmpd.ready()) << snmpd.log();

  auto ups_values = snmpd.snmpget({"-v2c", "-c", "public"},
                                  {"1.3.6.1.2.1.33.1.2.4.0", "1.3.6.1.2.1.33.1.2.3.0", "1.3.6.1.2.1.33.1.4.4.1.5.1",
                                   "1.3.6.1.2.1.25.3.5.1.1.1", "1.3.6.1.2.1.43.10.2.1.4.1.1", "1.3.6.1.2.1.1.3.0"});
  ASSERT_EQ(ups_values.size(), 6u);
  EXPECT_EQ(number(ups_values[5]), 123456);

  auto v3 = assignment(5, "snmp_v3", "switch");
  v3.v3_auth = "maplesyrup";
  v3.v3_priv = "never used";
  auto plain = assignment(6, "snmp_v3", "ups");
  plain.v3_user = "plainuser";
  auto wrong = assignment(7, "snmp_v3", "ups");
  wrong.v3_auth = "not the pass phrase";
  auto results = run_probe_checks(
      {assignment(1, "snmp_v2c", "ups"), assignment(2, "snmp_v2c", "printer"), assignment(3, "snmp_v2c", "switch"),
       v3, plain, wrong});
  ASSERT_EQ(results.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(results[i].status, "up") << i << " " << results[i].error.value_or("") << snmpd.log();
    EXPECT_TRUE(results[i].latency_ms) << i;
    ASSERT_TRUE(results[i].metrics) << i;
    const auto& m = *results[i].metrics;
    EXPECT_EQ(m["sys_desc"], "tarvexo test device") << i;
    EXPECT_EQ(m["uptime_secs"], 1234) << i;
    EXPECT_FALSE(m.contains("temp_c")) << i;
  }
  const auto& ups = *results[0].metrics;
  EXPECT_EQ(ups["template"], "ups");
  EXPECT_EQ(ups["battery_pct"], number(ups_values[0]));
  EXPECT_EQ(ups["est_mins_remaining"], number(ups_values[1]));
  EXPECT_EQ(ups["ups_load_pct"], number(ups_values[2]));
  const auto& printer = *results[1].metrics;
  EXPECT_EQ(printer["printer_status"], number(ups_values[3]));
  EXPECT_EQ(printer["page_count"], number(ups_values[4]));
  const auto& switch_metrics = *results[2].metrics;
  EXPECT_TRUE(switch_metrics.contains("if_count"));
  EXPECT_TRUE(switch_metrics.contains("if1_up"));

  // The authenticated user and the one read without authentication (flags 0x04).
  for (std::size_t i : {3, 4}) {
    const auto& m = *results[i].metrics;
    EXPECT_EQ(m["snmp_version"], "v3") << i;
    EXPECT_EQ(m["v3_engine_id"], snmpd.settings().engine_id_hex) << i;
  }
  EXPECT_TRUE(results[3].metrics->contains("if_count"));
  EXPECT_EQ((*results[4].metrics)["battery_pct"], number(ups_values[0]));
  EXPECT_EQ(results[5].status, "down");
  EXPECT_TRUE(results[5].error);
  EXPECT_FALSE(results[5].latency_ms);
}

// msgID and request-id of an SNMPv3 request.
std::pair<std::int64_t, std::int64_t> v3_ids(const Bytes& request) {
  auto message = read_snmp_tlv(request);
  auto version = read_snmp_tlv(message->content);
  auto global = read_snmp_tlv(version->rest);
  auto msg_id = read_snmp_tlv(global->content);
  auto security = read_snmp_tlv(global->rest);
  auto scoped = read_snmp_tlv(security->rest);
  auto context_engine = read_snmp_tlv(scoped->content);
  auto context_name = read_snmp_tlv(context_engine->rest);
  auto pdu = read_snmp_tlv(context_name->rest);
  auto request_id = read_snmp_tlv(pdu->content);
  return {*read_ber_signed(msg_id->content), *read_ber_signed(request_id->content)};
}

std::uint8_t v3_flags(const Bytes& request) {
  auto message = read_snmp_tlv(request);
  auto version = read_snmp_tlv(message->content);
  auto global = read_snmp_tlv(version->rest);
  auto msg_id = read_snmp_tlv(global->content);
  auto max_size = read_snmp_tlv(msg_id->rest);
  auto flags = read_snmp_tlv(max_size->rest);
  return flags->content.empty() ? 0xFF : flags->content[0];
}

TEST(ProbeChecksSnmpd, TheV3RequestIdsFollowThePositionAndNoAuthSendsFlags04) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  if (!::tarvexo::test::snmpd_available()) GTEST_SKIP() << "snmpd and snmp are not installed (scripts/setup)";
  ::tarvexo::test::SnmpdPeer snmpd(device_settings());
  ASSERT_TRUE(snmpd.ready()) << snmpd.log();
  // A relay in front of snmpd that keeps what the agent sent.
  constexpr std::uint16_t kRelayPort = 16192;
  const SocketAddress daemon{boost::asio::ip::make_address("127.0.0.1"), kPort};
  test::ScriptedDevice relay(kRelayPort, 4, [&](const Bytes& request) {
    auto socket = UdpExchangeSocket::bind_for(daemon.address);
    std::vector<test::DeviceDatagram> out;
    if (!socket || !socket->send_to(request, daemon)) return out;
    socket->set_receive_timeout(std::chrono::seconds(1));
    std::array<std::uint8_t, 4096> buffer{};
    if (auto got = socket->receive(buffer)) out.push_back({"127.0.0.1", Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size))});
    return out;
  });
  ASSERT_TRUE(relay.listening());
  AssignedNetworkProbe skipped;
  skipped.ip = "169.254.0.1";
  skipped.protocol = "snmp_v3";
  auto device = assignment(9, "snmp_v3", "");
  device.port = kRelayPort;
  device.v3_auth = "maplesyrup";
  auto plain = device;
  plain.v3_user = "plainuser";
  plain.v3_auth = "";
  plain.v3_priv = "set but unused";
  auto results = run_probe_checks({skipped, skipped, skipped, device, plain});
  EXPECT_EQ(results[3].status, "up") << results[3].error.value_or("");
  EXPECT_EQ(results[4].status, "up") << results[4].error.value_or("");
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Authenticated GET 0x05; the unauthenticated one 0x04, like the discoveries.
  EXPECT_EQ(v3_flags(requests[1]), 0x05);
  EXPECT_EQ(v3_flags(requests[2]), 0x04);
  EXPECT_EQ(v3_flags(requests[3]), 0x04);
  EXPECT_EQ(v3_ids(requests[3]), std::make_pair(std::int64_t{1041}, std::int64_t{1041}));
  EXPECT_EQ(v3_ids(requests[0]), std::make_pair(std::int64_t{1030}, std::int64_t{1030}));
  EXPECT_EQ(v3_ids(requests[1]), std::make_pair(std::int64_t{1031}, std::int64_t{1031}));
  EXPECT_EQ((*results[3].metrics)["v3_engine_id"], snmpd.settings().engine_id_hex);
}

}  // namespace
}  // namespace tarvexo::netprobe
