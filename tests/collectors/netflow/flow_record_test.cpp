#include "collectors/netflow/flow_record.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/flow_datagrams.hpp"

namespace tarvexo::collectors::netflow {
namespace {

using test::ip;

TEST(FlowRecordTest, WritesTheEightKeysInAlphabeticalOrder) {
  FlowRecord flow{ip("192.0.2.1"), ip("2001:db8::1"), 5353, 53, 17, 1234567890123ULL, 9, 250};
  EXPECT_EQ(json::write_compact(flow),
            R"({"bytes":1234567890123,"dst_ip":"2001:db8::1","dst_port":53,"duration_ms":250,)"
            R"("packets":9,"proto":17,"src_ip":"192.0.2.1","src_port":5353})");
}

TEST(FlowRecordTest, WritesNumbersAsNumbersAtTheirLimits) {
  FlowRecord flow{ip("0.0.0.0"), ip("255.255.255.255"), 65535, 65535, 255, UINT64_MAX, UINT64_MAX,
                  UINT32_MAX};
  auto back = json::parse_as<FlowRecord>(json::write_compact(flow));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, flow);
}

struct TextCase {
  std::string address;
  std::string text;
};

class Ipv6TextTest : public testing::TestWithParam<TextCase> {};

TEST_P(Ipv6TextTest, FollowsTheRecommendedForm) {
  auto bytes = test::ipv6(GetParam().address);
  EXPECT_EQ(ipv6_text(bytes), GetParam().text);
  EXPECT_EQ(address_text(boost::asio::ip::make_address(GetParam().address)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ipv6TextTest,
    testing::Values(TextCase{"::", "::"}, TextCase{"::1", "::1"}, TextCase{"1::", "1::"},
                    TextCase{"2001:0DB8::0001", "2001:db8::1"},
                    // one zero group is written, not shortened
                    TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                    // the longest run wins, and the first of equal runs
                    TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
                    TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                    TextCase{"fe80::abcd:ef01:2345:6789", "fe80::abcd:ef01:2345:6789"},
                    TextCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                    // IPv4-mapped addresses end in the dotted quad; other embeddings do not
                    TextCase{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                    TextCase{"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
                    TextCase{"::192.0.2.1", "::c000:201"},
                    TextCase{"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
                    TextCase{"::ffff:0:192.0.2.1", "::ffff:0:c000:201"}));

TEST(FlowRecordTest, Ipv4TextIsTheDottedQuad) {
  EXPECT_EQ(ipv4_text(test::ipv4("0.0.0.0")), "0.0.0.0");
  EXPECT_EQ(ipv4_text(test::ipv4("10.100.7.255")), "10.100.7.255");
  EXPECT_EQ(address_text(boost::asio::ip::make_address("192.0.2.99")), "192.0.2.99");
}

// Every byte value in every place, of one, two and three digits beside one another,
// against the address library's own text; written in place too, over what stood there.
TEST(FlowRecordTest, Ipv4TextOfEveryByteInEveryPlace) {
  for (unsigned value = 0; value < 256; ++value) {
    for (std::size_t place = 0; place < 4; ++place) {
      for (std::uint8_t others : {0, 42, 255}) {
        std::array<std::uint8_t, 4> bytes{others, others, others, others};
        bytes[place] = static_cast<std::uint8_t>(value);
        const std::string expected = boost::asio::ip::address_v4(bytes).to_string();
        ASSERT_EQ(ipv4_text(bytes), expected);
        std::array<char, kAddressTextRoom> room;
        room.fill('7');
        ASSERT_EQ(std::string_view(room.data(), write_ipv4_text(room.data(), bytes)), expected);
        ASSERT_EQ(ipv6_text(test::ipv6("::ffff:" + expected)), "::ffff:" + expected);
      }
    }
  }
}

// An address keeps its family and bytes, travels as its text and is read back from
// it; text that is no address, or names a scope, is refused.
TEST(FlowRecordTest, AddressesTravelAsTheirText) {
  for (std::string_view text : {"0.0.0.0", "192.0.2.1", "::", "2001:db8::1", "::ffff:192.0.2.1",
                                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    auto address = FlowAddress::from_text(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(address->text(), text);
    EXPECT_EQ(address->length, text.find(':') == std::string_view::npos ? 4 : 16) << text;
  }
  EXPECT_EQ(ip("2001:0DB8:0:0::0001").text(), "2001:db8::1");
  for (std::string_view text : {"", "192.0.2", "192.0.2.256", "fe80::1%1", "localhost", "1.2.3.4 "}) {
    EXPECT_FALSE(FlowAddress::from_text(text).has_value()) << text;
  }
  EXPECT_TRUE(FlowAddress{}.text().empty());

  auto read = json::parse_as<FlowRecord>(
      R"({"bytes":1,"dst_ip":"192.0.2.300","dst_port":1,"duration_ms":1,"packets":1,"proto":6,"src_ip":"::1","src_port":1})");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("dst_ip"), std::string::npos) << read.error().message;
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
