// The snmp_poll action: its request byte for byte, how it reads a reply datagram,
// its answers for each failure, and one poll of a scripted device.

#include <gtest/gtest.h>

#include "netprobe/snmp_poll.hpp"
#include "netprobe/snmp_test_device.hpp"
#include "netprobe/snmp_test_bytes.hpp"
#include "foundation/encoding.hpp"
#include "support/network_namespace.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;
using test::concat;
using test::hex;
using test::kIfNumber;
using test::kSysDescr;
using test::kSysUpTime;
using test::tlv;

Bytes binding(const Oid& oid, const Bytes& value) { return tlv(kTagSequence, concat({encode_ber_oid(oid), value})); }


// A v2c Response carrying the bindings (already encoded one after the other).
Bytes response(const Bytes& bindings, std::uint8_t pdu_tag = kTagResponse, const Bytes& error_status = hex("00")) {
  Bytes pdu = concat({tlv(kTagInteger, hex("54 41")), tlv(kTagInteger, error_status), tlv(kTagInteger, hex("00")),
                      tlv(kTagSequence, bindings)});
  return tlv(kTagSequence, concat({tlv(kTagInteger, hex("01")), tlv(kTagOctetString, Bytes{'p'}), tlv(pdu_tag, pdu)}));
}

Bytes text_value(std::string_view text) { return tlv(kTagOctetString, Bytes(text.begin(), text.end())); }

TEST(SnmpPoll, RequestIsTheFixedGetForTheThreeValues) {
  EXPECT_EQ(build_snmp_poll_request("public"),
            hex("30 43 02 01 01 04 06 70 75 62 6c 69 63 a0 36 02 02 54 41 02 01 00 02 01 00 30 2a"
                "30 0c 06 08 2b 06 01 02 01 01 01 00 05 00 30 0c 06 08 2b 06 01 02 01 01 03 00 05 00"
                "30 0c 06 08 2b 06 01 02 01 02 01 00 05 00"));
  Bytes empty = build_snmp_poll_request("");
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 7), hex("30 3D 02 01 01 04 00"));
  // A community long enough for the two-byte length form.
  Bytes long_community = build_snmp_poll_request(std::string(300, 'c'));
  EXPECT_EQ(Bytes(long_community.begin(), long_community.begin() + 4), hex("30 82 01 6b"));
}

TEST(SnmpPoll, PicksTheThreeValuesByNameAndKind) {
  struct Case {
    const char* name;
    Bytes bindings;
    PolledValues expected;
  };
  std::string long_text(500, 'x');
  const Case cases[] = {
      {"all three", concat({binding(kSysDescr, text_value("ups")), binding(kSysUpTime, tlv(kTagTimeTicks, hex("01 E2 40"))),
                            binding(kIfNumber, tlv(kTagInteger, hex("02")))}),
       {"ups", 123456, 2}},
      {"noSuchName with NULLs", concat({binding(kSysDescr, hex("05 00")), binding(kSysUpTime, hex("05 00")),
                                        binding(kIfNumber, hex("80 00"))}),
       {}},
      {"gauge ifNumber counts, ticks ifNumber not", concat({binding(kIfNumber, tlv(kTagGauge32, hex("05"))),
                                                             binding(kIfNumber, tlv(kTagTimeTicks, hex("09")))}),
       {std::nullopt, std::nullopt, 5}},
      {"INTEGER uptime counts", binding(kSysUpTime, tlv(kTagInteger, hex("FF"))), {std::nullopt, 255, std::nullopt}},
      {"later wins", concat({binding(kSysDescr, text_value("a")), binding(kSysDescr, text_value("b"))}), {"b", std::nullopt, std::nullopt}},
      {"NULs then blanks", binding(kSysDescr, text_value(std::string_view("  dev \0\0", 8))), {"dev", std::nullopt, std::nullopt}},
      {"NULs inside blanks stay", binding(kSysDescr, text_value(std::string_view(" \0dev\0 ", 7))),
       {std::string("\0dev\0", 5), std::nullopt, std::nullopt}},
      {"cut to 220", binding(kSysDescr, text_value(long_text)), {std::string(220, 'x'), std::nullopt, std::nullopt}},
      {"invalid UTF-8", binding(kSysDescr, text_value("\xFF" "A")), {"\xEF\xBF\xBD" "A", std::nullopt, std::nullopt}},
      {"wide numbers keep eight bytes", binding(kSysUpTime, tlv(kTagCounter64, hex("01 02 03 04 05 06 07 08 09"))),
       {std::nullopt, 0x0102030405060708ULL, std::nullopt}},
      {"other names ignored", binding(Oid{1, 3, 6, 1, 2, 1, 1, 1, 0, 0}, text_value("no")), {}},
      {"skips odd elements", concat({hex("04 01 41"), tlv(kTagSequence, hex("04 01 41 02 01 01")),
                                     tlv(kTagSequence, encode_ber_oid(kIfNumber)), binding(kIfNumber, tlv(kTagInteger, hex("03")))}),
       {std::nullopt, std::nullopt, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_snmp_poll_reply(response(c.bindings)), c.expected) << c.name;
  }
  // A Trap PDU is read like a Response, and so is a stray byte after the last binding.
  EXPECT_EQ(read_snmp_poll_reply(response(binding(kIfNumber, tlv(kTagInteger, hex("04"))), kTagTrap)),
            (PolledValues{std::nullopt, std::nullopt, 4}));
  EXPECT_EQ(read_snmp_poll_reply(response(concat({binding(kIfNumber, tlv(kTagInteger, hex("04"))), hex("30")}))),
            (PolledValues{std::nullopt, std::nullopt, 4}));
}

TEST(SnmpPoll, ReadsAtMostSixtyFourBindings) {
  Bytes bindings;
  for (int i = 0; i < 64; ++i) bindings = concat({bindings, binding(Oid{1, 3, 6, 1, 4, 1, 9}, tlv(kTagInteger, hex("01")))});
  bindings = concat({bindings, binding(kIfNumber, tlv(kTagInteger, hex("07")))});
  for (int i = 0; i < 5; ++i) bindings = concat({bindings, binding(kSysDescr, text_value("late"))});
  auto read = read_snmp_poll_bindings(response(bindings));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 64u);
  EXPECT_EQ(pick_polled_values(*read), PolledValues{});
}

TEST(SnmpPoll, RefusesRepliesItCannotFollow) {
  Bytes good = response(binding(kIfNumber, tlv(kTagInteger, hex("02"))));
  EXPECT_TRUE(read_snmp_poll_reply(good));
  // The same message with three and with four long-form length bytes.
  Bytes content(good.begin() + 2, good.end());
  auto size = static_cast<std::uint8_t>(content.size());
  EXPECT_TRUE(read_snmp_poll_reply(concat({hex("30 83 00 00"), Bytes{size}, content})));
  EXPECT_FALSE(read_snmp_poll_reply(concat({hex("30 84 00 00 00"), Bytes{size}, content})));
  EXPECT_FALSE(read_snmp_poll_reply(response({}, kTagGetRequest)));
  EXPECT_FALSE(read_snmp_poll_reply(response({}, kTagReport)));
  EXPECT_FALSE(read_snmp_poll_reply(hex("30 01 02")));
  EXPECT_FALSE(read_snmp_poll_reply(hex("04 00")));
  EXPECT_FALSE(read_snmp_poll_reply({}));
  EXPECT_FALSE(read_snmp_poll_reply(tlv(kTagSequence, concat({tlv(kTagInteger, hex("01")), tlv(kTagOctetString, {}),
                                                             tlv(kTagResponse, hex("02 01 01 02 01 00 02 01 00 04 00"))}))));
  // An empty binding list is an answer with nothing in it.
  EXPECT_EQ(read_snmp_poll_reply(response({})), PolledValues{});
}

TEST(SnmpPoll, RepliesAreCompactWithSortedKeys) {
  EXPECT_EQ(write_snmp_check_reply(snmp_missing_host_reply(std::nullopt)),
            R"({"error":"SNMP hedef adresi eksik.","status":"down","target_id":null})");
  SnmpCheckReply up;
  up.target_id = 42;
  up.host = "ups-01";
  up.status = "up";
  up.sys_descr = std::optional<std::string>();
  up.uptime_ticks = std::optional<std::uint64_t>(9);
  up.metrics = SnmpPollMetrics{std::nullopt, 3};
  EXPECT_EQ(write_snmp_check_reply(up),
            R"({"host":"ups-01","metrics":{"if_count":null,"rtt_ms":3},"status":"up","sys_descr":null,"target_id":42,"uptime_ticks":9})");
}

TEST(SnmpPoll, TargetsAreGuardedBeforeAnythingIsSent) {
  AddressResolver resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<ip::address>> {
    if (host == "meta.example") return std::vector{ip::make_address("100.100.100.200")};
    return fail("Name or service not known");
  };
  auto blocked = run_snmp_check_action(7, " meta.example ", 161, "public", resolver);
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(write_snmp_check_reply(blocked.reply),
            R"({"error":"SNMP hedef IP bulunamadı veya engellendi.","host":"meta.example","status":"down","target_id":7})");
  auto literal = run_snmp_check_action(7, "169.254.169.254", 161, "public", resolver);
  EXPECT_EQ(literal.reply.error, "SNMP hedef IP bulunamadı veya engellendi.");
  auto unknown = run_snmp_check_action(std::nullopt, "nowhere.example", 161, "public", resolver);
  EXPECT_EQ(write_snmp_check_reply(unknown.reply),
            R"({"error":"SNMP hedef host çözümlenemedi.","host":"nowhere.example","status":"down","target_id":null})");
}

TEST(SnmpPoll, PollsADeviceAndIgnoresOtherSenders) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  constexpr std::uint16_t kPort = 16181;
  Bytes answer = response(concat({binding(kSysDescr, text_value("ups-01")), binding(kSysUpTime, tlv(kTagTimeTicks, hex("64"))),
                                   binding(kIfNumber, tlv(kTagInteger, hex("03")))}));
  {
    test::ScriptedDevice device(kPort, 1, [&](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.2", hex("30 00")}, {"127.0.0.1", answer}};
    });
    ASSERT_TRUE(device.listening());
    auto outcome = run_snmp_check_action(42, "127.0.0.1", kPort, "");
    EXPECT_TRUE(outcome.ok);
    ASSERT_TRUE(outcome.reply.metrics);
    EXPECT_EQ(outcome.reply.sys_descr, std::optional<std::string>("ups-01"));
    EXPECT_EQ(outcome.reply.uptime_ticks, std::optional<std::uint64_t>(100));
    EXPECT_EQ(outcome.reply.metrics->if_count, 3u);
    EXPECT_EQ(outcome.reply.error, std::nullopt);
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0], build_snmp_poll_request(""));
  }
  {
    test::ScriptedDevice device(kPort, 1, [&](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.1", hex("30 84 00 00 00 00")}};
    });
    auto outcome = run_snmp_check_action(std::nullopt, "127.0.0.1", kPort, "public");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(write_snmp_check_reply(outcome.reply),
              R"({"error":"SNMP yanıtı ayrıştırılamadı.","host":"127.0.0.1","status":"warn","target_id":null})");
  }
  {
    // Only a foreign host answers: the three seconds run out.
    test::ScriptedDevice device(kPort, 1, [&](const Bytes&) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.2", answer}};
    });
    auto outcome = run_snmp_check_action(1, "127.0.0.1", kPort, "public");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reply.status, "down");
    ASSERT_TRUE(outcome.reply.error);
    EXPECT_TRUE(outcome.reply.error->starts_with("SNMP zaman aşımı/hatası: ")) << *outcome.reply.error;
    EXPECT_FALSE(outcome.reply.metrics);
  }
}

}  // namespace
}  // namespace tarvexo::netprobe
