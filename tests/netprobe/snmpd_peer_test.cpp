// The SNMP client against a real snmpd in a private network namespace: what the agent
// reads over v2c, through the snmp_poll check and over authenticated SNMPv3 must be
// what the net-snmp tools read from the same daemon.

#include <gtest/gtest.h>

#include "netprobe/snmp_poll.hpp"
#include "netprobe/snmp_test_bytes.hpp"
#include "netprobe/snmpv3.hpp"
#include "netprobe/udp_exchange.hpp"
#include "support/network_namespace.hpp"
#include "support/snmpd_peer.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;

using test::kIfNumber;
using test::kSysDescr;
using test::kSysUpTime;
const std::vector<std::string> kOidTexts{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.2.1.0"};
// Ticks that may pass between snmpget's read and ours.
constexpr std::int64_t kUptimeSlack = 500;

#define START_SNMPD(snmpd)                                                                    \
  TARVEXO_RUN_IN_PRIVATE_NETWORK();                                                           \
  if (!::tarvexo::test::snmpd_available()) GTEST_SKIP() << "snmpd and snmp are not installed (scripts/setup)"; \
  ::tarvexo::test::SnmpdPeer snmpd;                                                           \
  ASSERT_TRUE(snmpd.ready()) << snmpd.log()

SocketAddress device_of(const ::tarvexo::test::SnmpdPeer& snmpd) {
  return {ip::make_address("127.0.0.1"), snmpd.settings().port};
}

std::int64_t integer_of(const SnmpVarbind& binding) { return std::get<std::int64_t>(binding.value); }

// One v2c GET through the probe side of the codec.
std::optional<SnmpResponse> v2c_get(const SocketAddress& device, std::string_view community, std::int32_t request_id,
                                    const std::vector<Oid>& oids) {
  auto socket = UdpExchangeSocket::bind_for(device.address);
  if (!socket || !socket->send_to(build_snmp_v2c_get_request(as_bytes(community), request_id, oids), device)) {
    return std::nullopt;
  }
  socket->set_receive_timeout(std::chrono::seconds(2));
  std::array<std::uint8_t, 2048> buffer{};
  auto received = socket->receive(buffer);
  if (!received) return std::nullopt;
  auto message = read_snmp_tlv(ByteView(buffer.data(), received->size));
  auto version = message ? read_snmp_tlv(message->content) : std::nullopt;
  auto community_element = version ? read_snmp_tlv(version->rest) : std::nullopt;
  auto pdu = community_element ? read_snmp_tlv(community_element->rest) : std::nullopt;
  if (!pdu || pdu->tag != kTagResponse) return std::nullopt;
  return parse_snmp_response(pdu->content);
}

TEST(SnmpdPeer, V2cGetAndSnmpPollReadWhatSnmpgetReads) {
  START_SNMPD(snmpd);
  auto expected = snmpd.snmpget({"-v2c", "-c", "public"}, kOidTexts);
  ASSERT_EQ(expected.size(), 3u) << snmpd.log();
  const std::int64_t uptime = std::stoll(expected[1]);

  auto response = v2c_get(device_of(snmpd), "public", 100, {kSysDescr, kSysUpTime, kIfNumber});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 100);
  EXPECT_EQ(response->error_status, 0);
  ASSERT_EQ(response->varbinds.size(), 3u);
  EXPECT_EQ(response->varbinds[0], (SnmpVarbind{kSysDescr, expected[0]}));
  EXPECT_GE(integer_of(response->varbinds[1]), uptime);
  EXPECT_LE(integer_of(response->varbinds[1]), uptime + kUptimeSlack);
  EXPECT_EQ(response->varbinds[2], (SnmpVarbind{kIfNumber, std::stoll(expected[2])}));

  auto outcome = run_snmp_check_action(42, "127.0.0.1", snmpd.settings().port, "public");
  ASSERT_TRUE(outcome.ok) << write_snmp_check_reply(outcome.reply);
  EXPECT_EQ(outcome.reply.sys_descr, std::optional<std::string>(expected[0]));
  ASSERT_TRUE(outcome.reply.uptime_ticks && *outcome.reply.uptime_ticks);
  EXPECT_GE(static_cast<std::int64_t>(**outcome.reply.uptime_ticks), uptime);
  ASSERT_TRUE(outcome.reply.metrics);
  EXPECT_EQ(outcome.reply.metrics->if_count, static_cast<std::uint64_t>(std::stoll(expected[2])));
}

TEST(SnmpdPeer, V3DiscoveryAndAuthenticatedGetReadWhatSnmpgetReads) {
  START_SNMPD(snmpd);
  const auto& settings = snmpd.settings();
  auto expected = snmpd.snmpget({"-v3", "-l", "authNoPriv", "-u", settings.v3_user, "-a", "SHA-256", "-A",
                                 settings.v3_password},
                                {kOidTexts[0], kOidTexts[1]});
  ASSERT_EQ(expected.size(), 2u) << snmpd.log();

  Snmpv3Request discovery;
  discovery.msg_id = discovery.request_id = 1000;
  auto engine = snmpv3_get(device_of(snmpd), build_snmpv3_message(discovery), 1000, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ(hex_encode(engine->engine_id), settings.engine_id_hex);
  EXPECT_GE(engine->engine_boots, 1);

  Snmpv3Request get;
  get.msg_id = get.request_id = 1001;
  get.user_name = settings.v3_user;
  get.engine_id = engine->engine_id;
  get.engine_boots = engine->engine_boots;
  get.engine_time = engine->engine_time;
  get.auth_password = settings.v3_password;
  get.oids = {kSysDescr, kSysUpTime};
  auto reply = snmpv3_get(device_of(snmpd), build_snmpv3_message(get), 1001, get.auth_password);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->error_status, 0);
  ASSERT_EQ(reply->varbinds.size(), 2u);
  EXPECT_EQ(reply->varbinds[0], (SnmpVarbind{kSysDescr, expected[0]}));
  EXPECT_GE(integer_of(reply->varbinds[1]), std::stoll(expected[1]));
  EXPECT_LE(integer_of(reply->varbinds[1]), std::stoll(expected[1]) + kUptimeSlack);
  EXPECT_LE(reply->rtt_ms, 2000u);

  // snmpd answers a wrong pass phrase with an unauthenticated Report that echoes the
  // request-id, so the exchange ends on the failed check, not on the deadline.
  get.msg_id = get.request_id = 1002;
  get.auth_password = "not-the-pass-phrase";
  auto refused = snmpv3_get(device_of(snmpd), build_snmpv3_message(get), 1002, get.auth_password);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SNMPv3 HMAC-SHA-256-192 yanıt doğrulaması başarısız");
}

}  // namespace
}  // namespace tarvexo::netprobe
