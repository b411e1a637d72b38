#include "collectors/source_allow_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvexo::collectors {
namespace {

struct Case {
  std::vector<std::string> list;
  std::string source;
  bool allowed;
};

class SourceAllowListTest : public testing::TestWithParam<Case> {};

TEST_P(SourceAllowListTest, DecidesAsTheTableSays) {
  const Case& c = GetParam();
  auto source = boost::asio::ip::make_address(c.source);
  EXPECT_EQ(is_source_allowed(source, c.list), c.allowed);
}

// Each group of rows is one behaviour; the source is what the socket reported.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceAllowListTest,
    testing::Values(
        // an empty list admits everyone
        Case{{}, "198.51.100.1", true}, Case{{}, "2001:db8::5", true},
        // IPv4 prefixes
        Case{{"10.0.0.0/8"}, "10.200.3.4", true}, Case{{"10.0.0.0/8"}, "11.0.0.1", false},
        Case{{"10.0.0.0/0"}, "203.0.113.9", true}, Case{{"10.0.0.0/0"}, "2001:db8::1", false},
        Case{{"10.0.0.0/0"}, "::ffff:10.0.0.1", false},
        Case{{"192.0.2.128/25"}, "192.0.2.200", true},
        Case{{"192.0.2.128/25"}, "192.0.2.127", false},
        Case{{"192.0.2.7/32"}, "192.0.2.7", true}, Case{{"192.0.2.7/32"}, "192.0.2.6", false},
        // blanks around both parts and a leading plus are read; other prefix texts are not
        Case{{"  10.0.0.0 / 8  "}, "10.1.1.1", true}, Case{{"10.0.0.0/+8"}, "10.1.1.1", true},
        Case{{"10.0.0.0/-8"}, "10.1.1.1", false}, Case{{"10.0.0.0/"}, "10.1.1.1", false},
        Case{{"10.0.0.0/+"}, "10.1.1.1", false}, Case{{"10.0.0.0/8/9"}, "10.1.1.1", false},
        Case{{"10.0.0.0/33"}, "10.1.1.1", false}, Case{{"10.0.0.0/4294967296"}, "10.1.1.1", false},
        Case{{"10.0.0.0/8x"}, "10.1.1.1", false}, Case{{"/8"}, "10.1.1.1", false},
        // IPv6 prefixes
        Case{{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        Case{{"2001:db8::/32"}, "2001:db9::1", false},
        Case{{"2001:db8::/33"}, "2001:db8:8000::1", false},
        Case{{"::/0"}, "fe80::1", true}, Case{{"::/0"}, "10.0.0.1", false},
        Case{{"2001:db8::/129"}, "2001:db8::1", false},
        Case{{"::ffff:10.0.0.0/104"}, "10.0.0.1", false},
        // single addresses and the IPv4-mapped rules
        Case{{"10.0.0.5"}, "10.0.0.5", true}, Case{{"10.0.0.5"}, "10.0.0.6", false},
        Case{{"10.0.0.5"}, "::ffff:10.0.0.5", true},
        Case{{"10.0.0.0/24"}, "::ffff:10.0.0.5", false},
        Case{{"::ffff:10.0.0.5"}, "10.0.0.5", true},
        Case{{"::ffff:10.0.0.5"}, "::ffff:10.0.0.5", true},
        Case{{"::10.0.0.5"}, "10.0.0.5", false},
        Case{{"2001:db8::1"}, "2001:db8::1", true}, Case{{"2001:db8::1"}, "2001:db8::2", false},
        Case{{"2001:DB8:0:0:0:0:0:1"}, "2001:db8::1", true},
        // malformed items admit nothing
        Case{{"010.0.0.5"}, "10.0.0.5", false}, Case{{"[2001:db8::1]"}, "2001:db8::1", false},
        Case{{"fe80::1%eth0"}, "fe80::1", false}, Case{{"10.0.0"}, "10.0.0.0", false},
        Case{{"256.0.0.1"}, "0.0.0.1", false}, Case{{"1:2:3:4:5:6:7:8:9"}, "::1", false},
        Case{{"1::2::3"}, "1::3", false}, Case{{std::string("10.0.0.5\0x", 10)}, "10.0.0.5", false},
        Case{{"gateway"}, "192.0.2.7", false}, Case{{"gateway"}, "2001:db8::1", false},
        // a bad item does not spoil the good one after it; empty items are passed over
        Case{{"gateway", "192.0.2.7"}, "192.0.2.7", true},
        Case{{"gateway", "192.0.2.7"}, "192.0.2.8", false},
        Case{{"   ", "192.0.2.7"}, "192.0.2.7", true},
        Case{{"\t192.0.2.7\u00a0"}, "192.0.2.7", true}));

}  // namespace
}  // namespace tarvexo::collectors
