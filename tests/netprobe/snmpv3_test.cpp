// SNMPv3: the keys against the published vectors, the messages byte for byte, which
// replies the exchange accepts, and authentication of replies, against a scripted
// device where the network matters.

#include <gtest/gtest.h>

#include "netprobe/snmp_test_device.hpp"
#include "netprobe/snmpv3.hpp"
#include "netprobe/snmp_test_bytes.hpp"
#include "foundation/encoding.hpp"
#include "support/network_namespace.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;
using test::concat;
using test::hex;
using test::tlv;

const Bytes kEngine = hex("80001f8804746172766578");

// What a device sends back: the parts the tests vary, signed when a pass phrase is
// given (the MAC over the message with zeros in its place).
struct DeviceReply {
  std::int64_t version = 3;
  std::uint8_t flags = 0x01;
  Bytes engine_id = kEngine;
  Bytes boots = tlv(kTagInteger, hex("07"));
  Bytes time = tlv(kTagInteger, hex("01 00"));
  std::uint8_t pdu_tag = kTagResponse;
  std::int32_t request_id = 1001;
  Bytes bindings = tlv(kTagSequence, concat({encode_ber_oid(Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}), tlv(0x04, hex("41 42"))}));
  bool encrypted = false;
  std::optional<std::string> sign_with;

  Bytes build(const Bytes& mac) const {
    Bytes global = concat({tlv(kTagInteger, hex("03 E9")), tlv(kTagInteger, hex("00 FF E3")),
                           tlv(kTagOctetString, Bytes{flags}), tlv(kTagInteger, hex("03"))});
    Bytes usm = concat({tlv(kTagOctetString, engine_id), boots, time, tlv(kTagOctetString, Bytes{'u'}),
                        tlv(kTagOctetString, mac), tlv(kTagOctetString, {})});
    Bytes pdu = concat({tlv(kTagInteger, encode_ber_integer(request_id)), tlv(kTagInteger, hex("00")),
                        tlv(kTagInteger, hex("00")), tlv(kTagSequence, bindings)});
    Bytes scoped = tlv(kTagSequence, concat({tlv(kTagOctetString, engine_id), tlv(kTagOctetString, {}), tlv(pdu_tag, pdu)}));
    if (encrypted) scoped = tlv(kTagOctetString, scoped);
    return tlv(kTagSequence, concat({tlv(kTagInteger, encode_ber_integer(static_cast<std::int32_t>(version))),
                                     tlv(kTagSequence, global), tlv(kTagOctetString, tlv(kTagSequence, usm)), scoped}));
  }

  Bytes bytes() const {
    if (!sign_with) return build({});
    Bytes zeros(kAuthParametersSize, 0);
    auto mac = hmac_sha256(snmp_password_to_key(*sign_with, engine_id), build(zeros));
    return build(Bytes(mac.begin(), mac.begin() + kAuthParametersSize));
  }
};

template <class Change>
DeviceReply reply_with(Change change) {
  DeviceReply reply;
  change(reply);
  return reply;
}

TEST(Snmpv3, KeysMatchThePublishedVectors) {
  const Bytes engine = hex("000000000000000000000002");
  EXPECT_EQ(hex_encode(snmp_password_to_key("maplesyrup", engine)),
            "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b");
  EXPECT_EQ(hex_encode(snmp_password_to_key("maplesyrup", engine, SnmpAuthDigest::sha1)),
            "6695febc9288e36282235fc7151f128497b38f3f");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Snmpv3, DiscoveryMessageIsUnauthenticatedAndEmpty) {
  Snmpv3Request discovery;
  discovery.msg_id = discovery.request_id = 1000;
  discovery.auth_password = "secret";
  EXPECT_EQ(build_snmpv3_message(discovery),
            hex("30 3A 02 01 03 30 0F 02 02 03 E8 02 03 00 FF E3 04 01 04 02 01 03"
                "04 10 30 0E 04 00 02 01 00 02 01 00 04 00 04 00 04 00"
                "30 12 04 00 04 00 A0 0C 02 02 03 E8 02 01 00 02 01 00 30 00"));
}

TEST(Snmpv3, AuthenticatedGetCarriesTheMacOfTheZeroedMessage) {
  Snmpv3Request get;
  get.msg_id = get.request_id = 1031;
  get.user_name = "tarvexo";
  get.engine_id = kEngine;
  get.engine_boots = 0x80000000LL;
  get.engine_time = 200;
  get.auth_password = "maplesyrup";
  get.oids = {{1, 3, 6, 1, 2, 1, 1, 1, 0}};
  Bytes message = build_snmpv3_message(get);
  // Flags 0x05; boots from its low 32 bits, time with a leading zero byte kept.
  const Bytes auth_flags = hex("04 01 05");
  EXPECT_NE(std::search(message.begin(), message.end(), auth_flags.begin(), auth_flags.end()), message.end());
  Bytes counters = hex("02 04 80 00 00 00 02 02 00 C8");
  EXPECT_NE(std::search(message.begin(), message.end(), counters.begin(), counters.end()), message.end());

  Bytes user = hex("04 07 74 61 72 76 65 78 6f 04 18");
  auto at = std::search(message.begin(), message.end(), user.begin(), user.end());
  ASSERT_NE(at, message.end());
  auto mac_offset = static_cast<std::size_t>(at - message.begin()) + user.size();
  Bytes zeroed = message;
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(mac_offset), 24, 0);
  auto mac = hmac_sha256(snmp_password_to_key("maplesyrup", kEngine), zeroed);
  EXPECT_EQ(Bytes(message.begin() + static_cast<std::ptrdiff_t>(mac_offset),
                  message.begin() + static_cast<std::ptrdiff_t>(mac_offset) + 24),
            Bytes(mac.begin(), mac.begin() + 24));

  // Without a pass phrase, or without an engine ID, nothing is signed.
  get.auth_password = std::string();
  Bytes plain = build_snmpv3_message(get);
  const Bytes plain_flags = hex("04 01 04");
  const Bytes empty_mac = hex("04 07 74 61 72 76 65 78 6f 04 00 04 00");
  EXPECT_NE(std::search(plain.begin(), plain.end(), plain_flags.begin(), plain_flags.end()), plain.end());
  EXPECT_NE(std::search(plain.begin(), plain.end(), empty_mac.begin(), empty_mac.end()), plain.end());
}

TEST(Snmpv3, RepliesAreAcceptedOnlyInPlainTextVersion3) {
  // The reply is a view into the datagram, which must outlive it.
  const Bytes datagram = DeviceReply{}.bytes();
  auto accepted = read_snmpv3_reply(datagram);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Bytes(accepted->engine_id.begin(), accepted->engine_id.end()), kEngine);
  EXPECT_EQ(accepted->engine_boots, 7);
  EXPECT_EQ(accepted->engine_time, 256);
  EXPECT_EQ(accepted->response.request_id, 1001);
  EXPECT_EQ(accepted->response.varbinds.size(), 1u);

  DeviceReply report = reply_with([](DeviceReply& r) { r.pdu_tag = kTagReport; });
  EXPECT_TRUE(read_snmpv3_reply(report.bytes()));
  DeviceReply odd_counters = reply_with([](DeviceReply& r) {
    r.boots = tlv(kTagOctetString, hex("01"));
    r.time = tlv(kTagInteger, Bytes(9, 1));
  });
  const Bytes odd_datagram = odd_counters.bytes();
  auto odd = read_snmpv3_reply(odd_datagram);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->engine_boots, 0);
  EXPECT_EQ(odd->engine_time, 0);

  EXPECT_FALSE(read_snmpv3_reply(reply_with([](DeviceReply& r) { r.version = 1; }).bytes()));
  EXPECT_FALSE(read_snmpv3_reply(reply_with([](DeviceReply& r) { r.encrypted = true; }).bytes()));
  EXPECT_FALSE(read_snmpv3_reply(reply_with([](DeviceReply& r) { r.pdu_tag = kTagGetRequest; }).bytes()));
  EXPECT_FALSE(read_snmpv3_reply(reply_with([](DeviceReply& r) { r.bindings = hex("30"); }).bytes()));
}

TEST(Snmpv3, ReplyAuthenticationNeedsTheFlagTheKeyAndEveryByte) {
  DeviceReply signed_reply = reply_with([](DeviceReply& r) { r.sign_with = "maplesyrup"; });
  Bytes datagram = signed_reply.bytes();
  EXPECT_TRUE(verify_snmpv3_reply(datagram, kEngine, "maplesyrup"));
  EXPECT_FALSE(verify_snmpv3_reply(datagram, kEngine, "maplesyrup!"));
  EXPECT_FALSE(verify_snmpv3_reply(datagram, {}, "maplesyrup"));
  for (std::size_t i = 0; i < datagram.size(); ++i) {
    Bytes changed = datagram;
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify_snmpv3_reply(changed, kEngine, "maplesyrup")) << "byte " << i;
  }
  EXPECT_FALSE(verify_snmpv3_reply(reply_with([](DeviceReply& r) { r.flags = 0x00; r.sign_with = std::string("maplesyrup"); }).bytes(), kEngine,
                                   "maplesyrup"));
  EXPECT_FALSE(verify_snmpv3_reply(DeviceReply{}.bytes(), kEngine, "maplesyrup"));  // empty MAC field
}

TEST(Snmpv3, ExchangeWaitsForTheDevicesReplyAndChecksIt) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  constexpr std::uint16_t kPort = 16171;
  const SocketAddress device{ip::make_address("127.0.0.1"), kPort};
  Snmpv3Request get;
  get.msg_id = get.request_id = 1001;
  get.user_name = "u";
  get.engine_id = kEngine;
  get.auth_password = "maplesyrup";
  get.oids = {{1, 3, 6, 1, 2, 1, 1, 1, 0}};

  {
    // A foreign host and a stale request-id come first; the signed answer is taken.
    test::ScriptedDevice scripted(kPort, 1, [](const Bytes&) {
      return std::vector<test::DeviceDatagram>{
          {"127.0.0.2", reply_with([](DeviceReply& r) { r.sign_with = std::string("maplesyrup"); }).bytes()},
          {"127.0.0.1", reply_with([](DeviceReply& r) { r.request_id = 999; r.sign_with = std::string("maplesyrup"); }).bytes()},
          {"127.0.0.1", reply_with([](DeviceReply& r) { r.version = 1; }).bytes()},
          {"127.0.0.1", reply_with([](DeviceReply& r) { r.boots = tlv(kTagInteger, hex("09")); r.sign_with = std::string("maplesyrup"); }).bytes()}};
    });
    ASSERT_TRUE(scripted.listening());
    auto reply = snmpv3_get(device, build_snmpv3_message(get), 1001, get.auth_password);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->engine_boots, 9);
    EXPECT_EQ(reply->engine_id, kEngine);
    EXPECT_LE(reply->rtt_ms, 2000u);
  }
  {
    // An unauthenticated Report with the request-id ends the exchange at once.
    test::ScriptedDevice scripted(kPort, 1, [](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.1", reply_with([](DeviceReply& r) { r.flags = 0x00; r.pdu_tag = kTagReport; }).bytes()}};
    });
    auto reply = snmpv3_get(device, build_snmpv3_message(get), 1001, get.auth_password);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "SNMPv3 HMAC-SHA-256-192 yanıt doğrulaması başarısız");
  }
  {
    // Without a pass phrase the same Report is the answer.
    test::ScriptedDevice scripted(kPort, 1, [](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.1", reply_with([](DeviceReply& r) { r.flags = 0x00; r.pdu_tag = kTagReport; }).bytes()}};
    });
    auto reply = snmpv3_get(device, build_snmpv3_message(get), 1001, std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message;
  }
  {
    // Only an encrypted answer: the wait runs out.
    test::ScriptedDevice scripted(kPort, 1, [](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.1", reply_with([](DeviceReply& r) { r.encrypted = true; }).bytes()}};
    });
    auto reply = snmpv3_get(device, build_snmpv3_message(get), 1001, get.auth_password);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("SNMPv3 zaman aşımı")) << reply.error().message;
  }
}

}  // namespace
}  // namespace tarvexo::netprobe
