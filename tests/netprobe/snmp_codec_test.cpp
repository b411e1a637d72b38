// The SNMP element codec byte for byte, the two readers' limits, the Response parser's
// refuse-or-skip rules, and the probe target guard with a resolver of the test's own.

#include <gtest/gtest.h>

#include "netprobe/probe_target.hpp"
#include "netprobe/snmp_codec.hpp"
#include "netprobe/snmp_test_bytes.hpp"
#include "foundation/encoding.hpp"
#include "platform/name_resolution.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;
using test::concat;
using test::hex;
using test::tlv;

// A binding list wrapped into PDU content: request-id 7, error-status 0, error-index 0.
Bytes pdu_with_bindings(std::string_view bindings_hex) {
  Bytes bindings = hex(bindings_hex);
  Bytes pdu = hex("02 01 07 02 01 00 02 01 00");
  Bytes list = encode_ber_tlv(kTagSequence, bindings);
  pdu.insert(pdu.end(), list.begin(), list.end());
  return pdu;
}

// sysDescr.0 with the value element given.
std::string sys_descr_binding(std::string_view value_hex) {
  Bytes value = hex(value_hex);
  Bytes binding = hex("06 08 2b 06 01 02 01 01 01 00");
  binding.insert(binding.end(), value.begin(), value.end());
  return hex_encode(encode_ber_tlv(kTagSequence, binding));
}

TEST(SnmpCodec, WritesLengthsOidsAndIntegersByteForByte) {
  EXPECT_EQ(encode_ber_length(127), hex("7F"));
  EXPECT_EQ(encode_ber_length(128), hex("81 80"));
  EXPECT_EQ(encode_ber_length(300), hex("82 01 2C"));
  EXPECT_EQ(encode_ber_length(70000), hex("83 01 11 70"));

  EXPECT_EQ(encode_ber_oid(Oid{1, 3, 6, 1, 2, 1, 1, 3, 0}), hex("06 08 2B 06 01 02 01 01 03 00"));
  EXPECT_EQ(encode_ber_oid(Oid{1, 3, 12356}), hex("06 03 2B E0 44"));
  EXPECT_EQ(encode_ber_oid(Oid{1}), hex("06 00"));
  EXPECT_EQ(encode_ber_oid(Oid{1, 3, 0xFFFFFFFF}), hex("06 06 2B 8F FF FF FF 7F"));

  EXPECT_EQ(encode_ber_integer(0), hex("00"));
  EXPECT_EQ(encode_ber_integer(127), hex("7F"));
  EXPECT_EQ(encode_ber_integer(128), hex("00 80"));
  EXPECT_EQ(encode_ber_integer(1000), hex("03 E8"));
  EXPECT_EQ(encode_ber_integer(-1), hex("FF"));
  EXPECT_EQ(encode_ber_integer(-129), hex("FF 7F"));
  EXPECT_EQ(encode_ber_integer(INT32_MIN), hex("80 00 00 00"));

  // The poll writer stops at two length bytes.
  EXPECT_EQ(write_ber_tlv(0x04, Bytes(127, 0)).size(), 129u);
  for (auto [length, header] : {std::pair{200, "04 81 C8"}, {300, "04 82 01 2C"}, {70000, "04 82 11 70"}}) {
    Bytes written = write_ber_tlv(0x04, Bytes(static_cast<std::size_t>(length), 0));
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4 - (length < 256)), hex(header)) << length;
  }
}

TEST(SnmpCodec, BuildsTheV2cGetRequest) {
  const std::vector<Oid> oids{{1, 3, 6, 1, 2, 1, 1, 1, 0}, {1, 3, 6, 1, 2, 1, 1, 3, 0}};
  EXPECT_EQ(build_snmp_v2c_get_request(as_bytes("public"), 100, oids),
            hex("30 34 02 01 01 04 06 70 75 62 6c 69 63 a0 27 02 01 64 02 01 00 02 01 00 30 1c 30 0c 06 08 2b "
                "06 01 02 01 01 01 00 05 00 30 0c 06 08 2b 06 01 02 01 01 03 00 05 00"));
}

TEST(SnmpCodec, ReadersKeepTheirOwnLengthLimits) {
  struct Case {
    std::string bytes;
    bool probe;
    bool poll;
  };
  const Case cases[] = {
      {"04 80 00", false, false},                      // indefinite form
      {"04 85 00 00 00 00 01 41", false, false},      // five length bytes
      {"04 84 00 00 00 05 41 42 43 44 45", true, false},
      {"04 83 00 00 05 41 42 43 44 45", true, true},
      {"04 05 41 42 43 44", false, false},             // content overruns
      {"04 82 00", false, false},                      // length bytes missing
      {"04", false, false},
      {"04 00", true, true},
  };
  for (const auto& c : cases) {
    Bytes bytes = hex(c.bytes);
    EXPECT_EQ(read_snmp_tlv(bytes).has_value(), c.probe) << c.bytes;
    EXPECT_EQ(read_ber_tlv(bytes).has_value(), c.poll) << c.bytes;
  }
  Bytes trailing = hex("04 02 41 42 FF EE");
  auto element = read_ber_tlv(trailing);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->tag, 0x04);
  EXPECT_EQ(Bytes(element->content.begin(), element->content.end()), hex("41 42"));
  EXPECT_EQ(Bytes(element->rest.begin(), element->rest.end()), hex("FF EE"));
}

TEST(SnmpCodec, DecodesOidsTheWayTheyAreWritten) {
  EXPECT_EQ(decode_oid_arcs(hex("2B 06 01 02 01 01 03 00")), (Oid{1, 3, 6, 1, 2, 1, 1, 3, 0}));
  EXPECT_EQ(decode_oid_arcs(hex("2B E0 44")), (Oid{1, 3, 12356}));
  EXPECT_EQ(decode_oid_arcs(hex("78")), (Oid{3, 0}));         // not X.690's 2.40
  EXPECT_EQ(decode_oid_arcs(hex("2B 06 81")), (Oid{1, 3, 6}));  // open last group dropped
  EXPECT_EQ(decode_oid_arcs(hex("2B 9F FF FF FF 7F")), (Oid{1, 3, 0xFFFFFFFF}));  // wraps
  EXPECT_FALSE(decode_oid_arcs({}));
  EXPECT_EQ(decode_ber_oid(hex("2B 06 01 02 01 02 01 00")), "1.3.6.1.2.1.2.1.0");
  EXPECT_EQ(decode_ber_oid({}), "");
}

TEST(SnmpCodec, ResponseReadsIdsAndValuesOfEveryKind) {
  std::string bindings =
      sys_descr_binding("04 0A 20 20 75 70 73 2d 30 31 20 0A") +  // "  ups-01 \n"
      "300e 0608 2b06010201010300 4302 0400" +                    // TimeTicks 1024
      "300d 0608 2b06010201020100 0201 FF" +                      // INTEGER -1
      sys_descr_binding("4609 00FFFFFFFFFFFFFFFF") +              // 9-byte Counter64
      sys_descr_binding("0402 FF41");                             // invalid UTF-8
  auto response = parse_snmp_response(pdu_with_bindings(bindings));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 7);
  EXPECT_EQ(response->error_status, 0);
  const Oid descr{1, 3, 6, 1, 2, 1, 1, 1, 0};
  std::vector<SnmpVarbind> expected{{descr, std::string("ups-01")},
                                    {{1, 3, 6, 1, 2, 1, 1, 3, 0}, std::int64_t{1024}},
                                    {{1, 3, 6, 1, 2, 1, 2, 1, 0}, std::int64_t{-1}},
                                    {descr, std::int64_t{-1}},
                                    {descr, std::string("\xEF\xBF\xBD" "A")}};
  EXPECT_EQ(response->varbinds, expected);

  auto negative = parse_snmp_response(hex("02 01 FF 02 01 02 02 01 01 30 00"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->request_id, -1);
  EXPECT_EQ(negative->error_status, 2);
}

TEST(SnmpCodec, ResponseSkipsBindingsItCannotUseAndRefusesBrokenOnes) {
  const std::string kept = sys_descr_binding("04 01 41");
  // Skipped: NULL, noSuchObject, a 9-byte Counter64 not led by 0x00, a 10-byte one, a
  // name that is not an OID, an empty OID, a value missing, and a stray non-SEQUENCE.
  const std::string skipped = sys_descr_binding("05 00") + sys_descr_binding("80 00") +
                              sys_descr_binding("46 09 01 00 00 00 00 00 00 00 00") +
                              sys_descr_binding("41 0A 00 00 00 00 00 00 00 00 00 01") +
                              "3005 0401 41 0500" + "3004 0600 0500" + "300a 0608 2b06010201010100" +
                              "0401 41";
  auto response = parse_snmp_response(pdu_with_bindings(skipped + kept));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->varbinds.size(), 1u);
  EXPECT_EQ(response->varbinds[0].value, SnmpValue{std::string("A")});

  const std::string refused_bindings[] = {
      kept + "30",                 // a single stray byte
      kept + "3005 0608",          // overrunning element
      "3001 06" + kept,            // binding shorter than two bytes
      "3003 0685 00" + kept,       // unreadable name
  };
  for (const auto& bindings : refused_bindings) {
    EXPECT_FALSE(parse_snmp_response(pdu_with_bindings(bindings))) << bindings;
  }
  EXPECT_FALSE(parse_snmp_response(hex("02 09 00 00 00 00 00 00 00 00 01 02 01 00 02 01 00 30 00")));
  EXPECT_FALSE(parse_snmp_response(hex("04 01 07 02 01 00 02 01 00 30 00")));
  EXPECT_FALSE(parse_snmp_response(hex("02 01 07 02 01 00 02 01 00 04 00")));
  EXPECT_FALSE(parse_snmp_response(hex("02 01 07 02 01 00 02")));
}

TEST(ProbeTarget, BlocksLinkLocalAndMetadataAddressesOnly) {
  for (const char* blocked :
       {"169.254.169.254", "100.100.100.200", "::ffff:169.254.1.1", "fe80::1", "febf::1", "fd00:ec2::254"}) {
    EXPECT_TRUE(is_blocked_probe_target(ip::make_address(blocked))) << blocked;
  }
  for (const char* open : {"100.100.100.201", "169.255.0.1", "fec0::1", "::169.254.1.1", "127.0.0.1",
                           "10.0.0.5", "255.255.255.255", "224.0.0.1", "::ffff:100.100.100.201"}) {
    EXPECT_FALSE(is_blocked_probe_target(ip::make_address(open))) << open;
  }
}

TEST(ProbeTarget, TakesTheFirstUnblockedAddressInTheResolversOrder) {
  std::vector<std::string> lookups;
  AddressResolver resolver = [&](const std::string& host, std::uint16_t) -> Result<std::vector<ip::address>> {
    lookups.push_back(host);
    if (host == "ups.example") return std::vector{ip::make_address("169.254.169.254"), ip::make_address("10.0.0.5")};
    if (host == "meta.example") return std::vector{ip::make_address("169.254.169.254"), ip::make_address("fe80::2")};
    return fail("Name or service not known");
  };
  EXPECT_EQ(check_probe_target("ups.example", 161, resolver), (SocketAddress{ip::make_address("10.0.0.5"), 161}));
  EXPECT_EQ(check_probe_target("meta.example", 161, resolver), std::nullopt);
  EXPECT_EQ(check_probe_target("nowhere.example", 161, resolver), std::nullopt);
  EXPECT_EQ(lookups, (std::vector<std::string>{"ups.example", "meta.example", "nowhere.example"}));

  // Literals never reach the resolver; anything not wholly a literal does.
  lookups.clear();
  EXPECT_EQ(check_probe_target("169.254.169.254", 161, resolver), std::nullopt);
  EXPECT_EQ(check_probe_target("2001:db8::7", 0, resolver), (SocketAddress{ip::make_address("2001:db8::7"), 0}));
  EXPECT_TRUE(lookups.empty());
  EXPECT_EQ(check_probe_target(" 10.0.0.5", 161, resolver), std::nullopt);
  EXPECT_EQ(check_probe_target("[2001:db8::7]", 161, resolver), std::nullopt);
  EXPECT_EQ(check_probe_target("fe80::1%lo", 161, resolver), std::nullopt);
  EXPECT_EQ(lookups, (std::vector<std::string>{" 10.0.0.5", "[2001:db8::7]", "fe80::1%lo"}));
}

TEST(ProbeTarget, SystemResolverAnswersFromTheHostsFile) {
  auto localhost = platform::resolve_with_system("localhost", 161);
  ASSERT_TRUE(localhost) << localhost.error().message;
  ASSERT_FALSE(localhost->empty());
  EXPECT_TRUE(localhost->front().is_loopback()) << localhost->front().to_string();
  // A NUL would cut the name short; such a name is never looked up.
  EXPECT_FALSE(platform::resolve_with_system(std::string("localhost\0.example", 17), 161));
  EXPECT_EQ(check_probe_target(std::string("10.0.0.5\0", 9), 161), std::nullopt);
}

}  // namespace
}  // namespace tarvexo::netprobe
