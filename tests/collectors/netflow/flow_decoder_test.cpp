#include "collectors/netflow/flow_decoder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/flow_datagrams.hpp"

namespace tarvexo::collectors::netflow {
namespace {

using test::ByteWriter;
using test::Datagram;
using test::IpfixMessage;
using test::TemplateField;
using test::V5Record;

constexpr std::string_view kExporter = "192.0.2.10";

using test::ip;

std::vector<FlowRecord> decode(const Datagram& datagram, IpfixTemplateCache& cache,
                               std::string_view exporter = kExporter) {
  return decode_flow_datagram(datagram, exporter, cache);
}

std::vector<FlowRecord> decode(const Datagram& datagram) {
  IpfixTemplateCache cache;
  return decode(datagram, cache);
}

std::vector<V5Record> numbered_v5_records(std::size_t count) {
  std::vector<V5Record> records(count);
  for (std::size_t i = 0; i < count; ++i) records[i].src_port = static_cast<std::uint16_t>(1000 + i);
  return records;
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(FlowDecoderTest, OtherVersionsAndShortDatagramsYieldNothing) {
  Datagram v9 = test::netflow_v5({V5Record{}});
  v9[1] = 9;
  EXPECT_TRUE(decode(v9).empty());
  EXPECT_TRUE(decode(Datagram{0, 5, 0}).empty());
  EXPECT_TRUE(decode(Datagram{}).empty());
  Datagram v1 = test::netflow_v5({V5Record{}});
  v1[1] = 1;
  EXPECT_TRUE(decode(v1).empty());
}

// ---------------------------------------------------------------------------
// NetFlow v5

TEST(NetflowV5Test, ReadsEachFieldAtItsOffset) {
  V5Record r;
  r.src = {198, 51, 100, 7};
  r.dst = {203, 0, 113, 250};
  r.packets = 0x01020304;
  r.octets = 0xfffffffe;
  r.first = 5000;
  r.last = 7250;
  r.src_port = 0xabcd;
  r.dst_port = 53;
  r.proto = 17;
  auto flows = decode(test::netflow_v5({r}));
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0], (FlowRecord{ip("198.51.100.7"), ip("203.0.113.250"), 0xabcd, 53, 17, 0xfffffffe,
                                  0x01020304, 2250}));
}

TEST(NetflowV5Test, AByteTableGivesTheSameFlow) {
  // One record written out by hand, so that the offsets are checked independently
  // of the test builder.
  Datagram datagram = {
      0, 5, 0, 1,                                        // version, count
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // rest of the header
      10, 1, 2, 3,                                       // 0: source address
      10, 4, 5, 6,                                       // 4: destination address
      9, 9, 9, 9,                                        // 8: next hop
      0, 1, 0, 2,                                        // 12: interfaces
      0, 0, 0, 12,                                       // 16: packets
      0, 0, 0x10, 0,                                     // 20: octets
      0, 0, 0x03, 0xe8,                                  // 24: first (1000)
      0, 0, 0x07, 0xd0,                                  // 28: last (2000)
      0x1f, 0x90,                                        // 32: source port 8080
      0x00, 0x50,                                        // 34: destination port 80
      0, 0x12, 6, 0,                                     // 36: pad, flags, protocol, tos
      0, 0, 0, 0, 24, 24, 0, 0};                         // 40: AS numbers, masks, pad
  ASSERT_EQ(datagram.size(), 24u + 48u);
  auto flows = decode(datagram);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0], (FlowRecord{ip("10.1.2.3"), ip("10.4.5.6"), 8080, 80, 6, 4096, 12, 1000}));
}

TEST(NetflowV5Test, DurationIsZeroWhenTheLastPacketPrecedesTheFirst) {
  V5Record r;
  r.first = 9000;
  r.last = 8999;
  auto flows = decode(test::netflow_v5({r}));
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].duration_ms, 0u);
}

TEST(NetflowV5Test, RecordCountsAreBoundedByTheLimitAndTheBytes) {
  struct Case {
    std::uint16_t announced;
    std::size_t present;
    std::size_t cut;  // bytes removed from the end
    std::size_t expected;
  };
  for (const Case& c : {Case{31, 31, 0, 30}, Case{65535, 31, 0, 30}, Case{30, 30, 1, 29},
                        Case{30, 30, 47, 29}, Case{30, 30, 48, 29}, Case{2, 3, 0, 2},
                        Case{0, 3, 0, 0}, Case{5, 0, 0, 0}}) {
    Datagram datagram = test::netflow_v5(c.announced, numbered_v5_records(c.present));
    datagram.resize(datagram.size() - c.cut);
    auto flows = decode(datagram);
    ASSERT_EQ(flows.size(), c.expected) << "announced " << c.announced << ", present " << c.present;
    for (std::size_t i = 0; i < flows.size(); ++i) EXPECT_EQ(flows[i].src_port, 1000 + i);
  }
}

TEST(NetflowV5Test, AHeaderCutShortYieldsNothing) {
  Datagram datagram = test::netflow_v5({V5Record{}});
  datagram.resize(23);
  EXPECT_TRUE(decode(datagram).empty());
}

// ---------------------------------------------------------------------------
// IPFIX

const std::vector<TemplateField> kFiveTuple = {
    {8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}, {1, 8}, {2, 4}};

std::vector<std::uint8_t> five_tuple_record(std::array<std::uint8_t, 4> src,
                                            std::array<std::uint8_t, 4> dst, std::uint16_t sport,
                                            std::uint16_t dport, std::uint8_t proto,
                                            std::uint64_t bytes, std::uint32_t packets) {
  ByteWriter w;
  w.bytes({src[0], src[1], src[2], src[3]}).bytes({dst[0], dst[1], dst[2], dst[3]});
  w.u16(sport).u16(dport).u8(proto).u64(bytes).u32(packets);
  return w.data();
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IpfixTest, DecodesDataAfterItsTemplateInOneMessage) {
  IpfixTemplateCache cache;
  auto datagram =
      IpfixMessage(7)
          .template_set(256, kFiveTuple)
          .raw_set(256, concat({five_tuple_record({10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 6, 5000, 7),
                                five_tuple_record({10, 0, 0, 3}, {10, 0, 0, 4}, 53, 5353, 17, 1, 1)}))
          .finish();
  auto flows = decode(datagram, cache);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0], (FlowRecord{ip("10.0.0.1"), ip("10.0.0.2"), 1234, 80, 6, 5000, 7, 0}));
  EXPECT_EQ(flows[1], (FlowRecord{ip("10.0.0.3"), ip("10.0.0.4"), 53, 5353, 17, 1, 1, 0}));
}

// A collector decodes every datagram into one list: each adds its flows after those
// already there, and a datagram that yields nothing leaves them as they were.
TEST(FlowDecoderTest, DatagramsDecodedIntoOneListAddToIt) {
  IpfixTemplateCache cache;
  V5Record v5;
  v5.src = {198, 51, 100, 7};
  v5.dst = {203, 0, 113, 250};
  v5.src_port = 1;
  auto ipfix = IpfixMessage(7)
                   .template_set(256, kFiveTuple)
                   .raw_set(256, five_tuple_record({10, 0, 0, 1}, {10, 0, 0, 2}, 1234, 80, 6, 5000, 7))
                   .finish();
  Datagram broken = test::netflow_v5({v5});
  broken[1] = 9;
  std::vector<FlowRecord> flows;
  decode_flow_datagram(test::netflow_v5({v5, v5}), kExporter, cache, flows);
  decode_flow_datagram(broken, kExporter, cache, flows);
  decode_flow_datagram(ipfix, kExporter, cache, flows);
  const FlowRecord from_v5{ip("198.51.100.7"), ip("203.0.113.250"), 1, 443, 6, 64, 1, 500};
  const FlowRecord from_ipfix{ip("10.0.0.1"), ip("10.0.0.2"), 1234, 80, 6, 5000, 7, 0};
  EXPECT_EQ(flows, (std::vector<FlowRecord>{from_v5, from_v5, from_ipfix}));
}

TEST(IpfixTest, DecodesIpv6Flows) {
  IpfixTemplateCache cache;
  ByteWriter record;
  auto src = test::ipv6("2001:db8::10");
  auto dst = test::ipv6("2001:db8:0:0:1::2");
  record.bytes(std::vector<std::uint8_t>(src.begin(), src.end()))
      .bytes(std::vector<std::uint8_t>(dst.begin(), dst.end()))
      .u16(443).u16(50000).u8(6).u32(1500).u32(3);
  auto datagram = IpfixMessage()
                      .template_set(300, {{27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {1, 4}, {2, 4}})
                      .raw_set(300, record.data())
                      .finish();
  auto flows = decode(datagram, cache);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0], (FlowRecord{ip("2001:db8::10"), ip("2001:db8::1:0:0:2"), 443, 50000, 6, 1500, 3, 0}));
}

TEST(IpfixTest, DataBeforeItsTemplateIsLostAndALaterCopyDecodes) {
  IpfixTemplateCache cache;
  auto data = five_tuple_record({10, 0, 0, 1}, {10, 0, 0, 2}, 1, 2, 6, 3, 4);
  auto data_only = IpfixMessage().raw_set(256, data).finish();
  EXPECT_TRUE(decode(data_only, cache).empty());
  EXPECT_TRUE(decode(IpfixMessage().template_set(256, kFiveTuple).finish(), cache).empty());
  EXPECT_EQ(decode(data_only, cache).size(), 1u);
}

TEST(IpfixTest, TemplatesBelongToTheirExporterAndDomain) {
  IpfixTemplateCache cache;
  decode(IpfixMessage(1).template_set(256, kFiveTuple).finish(), cache, "192.0.2.1");
  auto data = five_tuple_record({10, 0, 0, 1}, {10, 0, 0, 2}, 1, 2, 6, 3, 4);
  EXPECT_EQ(decode(IpfixMessage(1).raw_set(256, data).finish(), cache, "192.0.2.1").size(), 1u);
  EXPECT_TRUE(decode(IpfixMessage(2).raw_set(256, data).finish(), cache, "192.0.2.1").empty());
  EXPECT_TRUE(decode(IpfixMessage(1).raw_set(256, data).finish(), cache, "192.0.2.2").empty());
}

TEST(IpfixTest, AbsentElementsTakeTheirDefaults) {
  IpfixTemplateCache cache;
  auto datagram = IpfixMessage()
                      .template_set(256, {{8, 4}, {12, 4}})
                      .raw_set(256, {192, 0, 2, 1, 192, 0, 2, 2})
                      .finish();
  auto flows = decode(datagram, cache);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0], (FlowRecord{ip("192.0.2.1"), ip("192.0.2.2"), 0, 0, 6, 0, 0, 0}));
}

// Each row is a template of two fields before the two IPv4 addresses and the record
// bytes of those two fields; the addresses follow as 1.1.1.1 and 2.2.2.2.
struct ElementCase {
  std::string name;
  std::vector<TemplateField> fields;
  std::vector<std::uint8_t> bytes;
  FlowRecord expected;
};

class IpfixElementTest : public testing::TestWithParam<ElementCase> {};

TEST_P(IpfixElementTest, SetsTheFlowField) {
  const auto& c = GetParam();
  std::vector<TemplateField> fields = c.fields;
  fields.push_back({8, 4});
  fields.push_back({12, 4});
  auto record = c.bytes;
  record.insert(record.end(), {1, 1, 1, 1, 2, 2, 2, 2});
  IpfixTemplateCache cache;
  auto flows = decode(IpfixMessage().template_set(256, fields).raw_set(256, record).finish(), cache);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0], c.expected);
}

FlowRecord defaults() { return {ip("1.1.1.1"), ip("2.2.2.2"), 0, 0, 6, 0, 0, 0}; }
FlowRecord with(auto member, auto value) {
  FlowRecord f = defaults();
  f.*member = value;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpfixElementTest,
    testing::Values(
        ElementCase{"OctetsOfFourBytes", {{1, 4}}, {0, 0, 1, 0}, with(&FlowRecord::bytes, 256u)},
        ElementCase{"OctetsOfOneByte", {{1, 1}}, {200}, with(&FlowRecord::bytes, 200u)},
        ElementCase{"OctetsLongerThanEightBytes",
                    {{1, 10}},
                    {0, 0, 0, 0, 0, 0, 1, 2, 0xff, 0xff},
                    with(&FlowRecord::bytes, 0x0102u)},
        ElementCase{"PacketsOfThreeBytes", {{2, 3}}, {1, 0, 0}, with(&FlowRecord::packets, 65536u)},
        ElementCase{"ProtocolTakesTheFirstByte", {{4, 2}}, {17, 99}, with(&FlowRecord::proto, 17)},
        ElementCase{"PortsTakeTheFirstTwoBytes",
                    {{7, 4}, {11, 2}},
                    {0x01, 0xbb, 0xff, 0xff, 0x00, 0x35},
                    [] {
                      FlowRecord f = defaults();
                      f.src_port = 443;
                      f.dst_port = 53;
                      return f;
                    }()},
        ElementCase{"PortOfOneByteIsSkipped", {{7, 1}}, {9}, defaults()},
        ElementCase{"EnterpriseElementsAreSkipped",
                    {{1, 4, 9999}, {7, 2, 9999}},
                    {0, 0, 1, 0, 0, 80},
                    defaults()},
        ElementCase{"UnknownElementsAreSkipped",
                    {{152, 8}, {6, 1}},
                    {1, 2, 3, 4, 5, 6, 7, 8, 0x12},
                    defaults()},
        ElementCase{"LaterAddressWins",
                    {{8, 4}, {27, 16}},
                    {9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                    defaults()}),
    [](const auto& info) { return info.param.name; });

TEST(IpfixTest, AnIpv6SourceAfterAnIpv4OneWins) {
  IpfixTemplateCache cache;
  ByteWriter record;
  record.bytes({9, 9, 9, 9}).zeros(15).u8(1).bytes({2, 2, 2, 2});
  auto flows = decode(
      IpfixMessage().template_set(256, {{8, 4}, {27, 16}, {12, 4}}).raw_set(256, record.data()).finish(),
      cache);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].src_ip.text(), "::1");
  EXPECT_EQ(flows[0].dst_ip.text(), "2.2.2.2");
}

TEST(IpfixTest, RecordsWithoutBothAddressesAreDropped) {
  struct Case {
    std::string name;
    std::vector<TemplateField> fields;
  };
  for (const Case& c : {Case{"v4 source of 16 bytes", {{8, 16}, {12, 4}}},
                        Case{"v6 source of 4 bytes", {{27, 4}, {12, 4}}},
                        Case{"enterprise element 8", {{8, 4, 32473}, {12, 4}}},
                        Case{"no destination", {{8, 4}, {7, 2}}}}) {
    IpfixTemplateCache cache;
    std::uint64_t length = 0;
    for (const auto& f : c.fields) length += f.length;
    auto datagram = IpfixMessage()
                        .template_set(256, c.fields)
                        .raw_set(256, std::vector<std::uint8_t>(length, 7))
                        .finish();
    EXPECT_TRUE(decode(datagram, cache).empty()) << c.name;
  }
}

TEST(IpfixTest, RecordsAreReadWhileWholeAndPaddingIsIgnored) {
  IpfixTemplateCache cache;
  auto datagram = IpfixMessage()
                      .template_set(256, {{8, 4}, {12, 4}})
                      .raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 0, 0, 0})
                      .finish();
  auto flows = decode(datagram, cache);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].src_ip.text(), "3.3.3.3");
}

TEST(IpfixTest, DataSetsThatCannotHoldARecordAreSkipped) {
  struct Case {
    std::string name;
    std::vector<TemplateField> fields;
    std::size_t content;
  };
  for (const Case& c : {Case{"variable length field", {{8, 4}, {12, 4}, {82, 65535}}, 64},
                        Case{"zero length field", {{8, 4}, {12, 4}, {82, 0}}, 64},
                        Case{"record longer than the set", {{8, 4}, {12, 4}}, 7}}) {
    IpfixTemplateCache cache;
    auto datagram = IpfixMessage()
                        .template_set(256, c.fields)
                        .raw_set(256, std::vector<std::uint8_t>(c.content, 1))
                        .template_set(257, {{8, 4}, {12, 4}})
                        .raw_set(257, {5, 5, 5, 5, 6, 6, 6, 6})
                        .finish();
    auto flows = decode(datagram, cache);
    ASSERT_EQ(flows.size(), 1u) << c.name;
    EXPECT_EQ(flows[0].src_ip.text(), "5.5.5.5") << c.name;
  }
}

TEST(IpfixTest, MessageLengthBoundsTheSets) {
  auto datagram = IpfixMessage()
                      .template_set(256, {{8, 4}, {12, 4}})
                      .raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2})
                      .finish();
  for (std::uint16_t length : {0, 1, 15}) {
    IpfixTemplateCache cache;
    EXPECT_TRUE(decode(IpfixMessage().finish(length), cache).empty());
    EXPECT_TRUE(decode(IpfixMessage().template_set(256, {{8, 4}, {12, 4}}).finish(length), cache).empty());
    EXPECT_TRUE(cache.templates.empty()) << length;
  }
  // a length beyond the datagram: decoded up to the datagram's end
  {
    IpfixTemplateCache cache;
    Datagram copy = datagram;
    copy[2] = 0xff;
    copy[3] = 0xff;
    EXPECT_EQ(decode(copy, cache).size(), 1u);
  }
  // a length that stops before the data set: the set runs past it and ends the message
  {
    IpfixTemplateCache cache;
    Datagram copy = datagram;
    copy[2] = 0;
    copy[3] = static_cast<std::uint8_t>(datagram.size() - 1);
    EXPECT_TRUE(decode(copy, cache).empty());
    EXPECT_EQ(cache.templates.size(), 1u);
  }
  // a header cut short
  {
    IpfixTemplateCache cache;
    EXPECT_TRUE(decode(Datagram(datagram.begin(), datagram.begin() + 15), cache).empty());
  }
}

TEST(IpfixTest, ABrokenSetHeaderEndsTheMessageKeepingEarlierFlows) {
  for (std::uint16_t bad_length : {0, 3, 200}) {
    IpfixTemplateCache cache;
    ByteWriter tail;
    tail.u16(256).u16(bad_length).bytes({7, 7, 7, 7, 8, 8, 8, 8});
    auto message = IpfixMessage()
                       .template_set(256, {{8, 4}, {12, 4}})
                       .raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2})
                       .finish();
    message.insert(message.end(), tail.data().begin(), tail.data().end());
    message[2] = static_cast<std::uint8_t>(message.size() >> 8);
    message[3] = static_cast<std::uint8_t>(message.size());
    auto flows = decode(message, cache);
    ASSERT_EQ(flows.size(), 1u) << bad_length;
    EXPECT_EQ(flows[0].src_ip.text(), "1.1.1.1");
  }
}

TEST(IpfixTest, OtherSetIdsBelow256AreSkipped) {
  IpfixTemplateCache cache;
  auto options = test::template_record(256, {{8, 4}, {12, 4}});
  auto datagram = IpfixMessage()
                      .raw_set(3, options)
                      .raw_set(0, options)
                      .raw_set(255, options)
                      .raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2})
                      .finish();
  EXPECT_TRUE(decode(datagram, cache).empty());
  EXPECT_TRUE(cache.templates.empty());
}

TEST(IpfixTest, TemplateSetsStopAtTheFirstUnreadableRecord) {
  const auto good_a = test::template_record(256, {{8, 4}, {12, 4}});
  const auto good_b = test::template_record(257, {{8, 4}, {12, 4}, {7, 2}});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> content;
    std::vector<std::uint16_t> learned;
  };
  ByteWriter cut_specifier;
  cut_specifier.u16(258).u16(2).u16(8).u16(4).u16(12);
  ByteWriter cut_enterprise;
  cut_enterprise.u16(258).u16(2).u16(8).u16(4).u16(0x800c).u16(4).u16(0);
  ByteWriter withdrawal;
  withdrawal.u16(256).u16(0);
  ByteWriter low_id;
  low_id.u16(255).u16(1).u16(8).u16(4);
  for (const Case& c : {
           Case{"two templates", concat({good_a, good_b}), {256, 257}},
           Case{"padding after the last", concat({good_a, {0, 0, 0}}), {256}},
           Case{"specifier cut short", concat({good_a, cut_specifier.data()}), {256}},
           Case{"enterprise number cut short", concat({good_a, cut_enterprise.data()}), {256}},
           Case{"withdrawal", concat({good_a, withdrawal.data(), good_b}), {256}},
           Case{"ID below 256", concat({low_id.data(), good_a}), {}},
           Case{"set of three content bytes", {1, 0, 1}, {}},
       }) {
    IpfixTemplateCache cache;
    decode(IpfixMessage().raw_set(2, c.content).finish(), cache);
    EXPECT_EQ(cache.templates.size(), c.learned.size()) << c.name;
    for (auto id : c.learned) {
      EXPECT_NE(find_ipfix_template(cache, {kExporter, 0, id}), nullptr) << c.name << " " << id;
    }
  }
}

TEST(IpfixTest, AWithdrawalLeavesTheCachedTemplate) {
  IpfixTemplateCache cache;
  decode(IpfixMessage().template_set(256, {{8, 4}, {12, 4}}).finish(), cache);
  decode(IpfixMessage().raw_set(2, {1, 0, 0, 0}).finish(), cache);
  EXPECT_EQ(decode(IpfixMessage().raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2}).finish(), cache).size(), 1u);
}

TEST(IpfixTest, EnterpriseSpecifiersCarryTheirNumber) {
  IpfixTemplateCache cache;
  decode(IpfixMessage().template_set(256, {{8, 4}, {100, 2, 29305}, {12, 4}}).finish(), cache);
  const auto* tmpl = find_ipfix_template(cache, {kExporter, 0, 256});
  ASSERT_NE(tmpl, nullptr);
  EXPECT_EQ(tmpl->fields, (std::vector<IpfixTemplateField>{{8, 4, false}, {100, 2, true}, {12, 4, false}}));
  EXPECT_EQ(decode(IpfixMessage().raw_set(256, {1, 1, 1, 1, 0, 0, 2, 2, 2, 2}).finish(), cache).size(), 1u);
}

TEST(IpfixTest, TemplateEvictionThroughTheWire) {
  IpfixTemplateCache cache;
  for (std::uint16_t id = 256; id <= 319; ++id) {
    decode(IpfixMessage().template_set(id, {{8, 4}, {12, 4}}).finish(), cache);
  }
  ASSERT_EQ(cache.templates.size(), 64u);
  decode(IpfixMessage().template_set(400, {{8, 4}, {12, 4}}).finish(), cache);
  const std::vector<std::uint8_t> record = {1, 1, 1, 1, 2, 2, 2, 2};
  EXPECT_TRUE(decode(IpfixMessage().raw_set(256, record).finish(), cache).empty());
  EXPECT_EQ(decode(IpfixMessage().raw_set(257, record).finish(), cache).size(), 1u);
  EXPECT_EQ(decode(IpfixMessage().raw_set(400, record).finish(), cache).size(), 1u);
}

TEST(IpfixTest, ATemplateRefusedByAFullCacheLeavesItsDataUndecoded) {
  IpfixTemplateCache cache;
  for (int e = 0; e < 8; ++e) {
    for (std::uint16_t id = 256; id < 320; ++id) {
      decode(IpfixMessage().template_set(id, {{8, 4}, {12, 4}}).finish(), cache,
             "10.0.0." + std::to_string(e));
    }
  }
  ASSERT_EQ(cache.templates.size(), 512u);
  auto datagram = IpfixMessage()
                      .template_set(256, {{8, 4}, {12, 4}})
                      .raw_set(256, {1, 1, 1, 1, 2, 2, 2, 2})
                      .finish();
  EXPECT_TRUE(decode(datagram, cache, "10.0.0.99").empty());
  EXPECT_EQ(decode(datagram, cache, "10.0.0.5").size(), 1u);
}

TEST(IpfixTest, BytesBeyondTheReceiveBufferAreNeverRead) {
  // A data set that would end after byte 8192 is treated as running past the message.
  IpfixTemplateCache cache;
  auto head = IpfixMessage().template_set(256, {{8, 4}, {12, 4}}).finish();
  std::size_t content = kMaxDatagramBytes + 8 - head.size() - 4;
  auto datagram = IpfixMessage()
                      .template_set(256, {{8, 4}, {12, 4}})
                      .raw_set(256, std::vector<std::uint8_t>(content, 1))
                      .finish();
  ASSERT_GT(datagram.size(), kMaxDatagramBytes);
  EXPECT_TRUE(decode(datagram, cache).empty());
  datagram.resize(kMaxDatagramBytes + 100);
  EXPECT_TRUE(decode(datagram, cache).empty());
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
