#include "foundation/ip_prefix.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

IpAddress address(std::string_view text) {
  auto read = read_ip_address(text);
  EXPECT_TRUE(read) << text;
  return read.value_or(IpAddress{});
}

TEST(IpPrefix, ReadsEachFormAndNamesTheFault) {
  struct Case {
    std::string text;
    std::optional<IpPrefixFault> fault;
    std::uint8_t length = 0;
  };
  const Case cases[] = {
      {"10.0.0.0/8", std::nullopt, 8},
      {" 10.0.0.0 / +8 ", std::nullopt, 8},
      {"198.51.100.7", std::nullopt, 32},
      {" 2001:db8::1\t", std::nullopt, 128},
      {"::/0", std::nullopt, 0},
      {"10.0.0.0/32", std::nullopt, 32},
      {"::/128", std::nullopt, 128},
      {"nope/8", IpPrefixFault::bad_address},
      {"10.0.0", IpPrefixFault::bad_address},
      {"010.0.0.1/8", IpPrefixFault::bad_address},
      {"[::1]/8", IpPrefixFault::bad_address},
      {"fe80::1%eth0/64", IpPrefixFault::bad_address},
      {"/8", IpPrefixFault::bad_address},
      {"10.0.0.0/", IpPrefixFault::bad_length},
      {"10.0.0.0/x", IpPrefixFault::bad_length},
      {"10.0.0.0/-1", IpPrefixFault::bad_length},
      {"10.0.0.0/256", IpPrefixFault::bad_length},
      {"10.0.0.0/8/9", IpPrefixFault::bad_length},
      {"10.0.0.0/33", IpPrefixFault::length_over_family},
      {"::/129", IpPrefixFault::length_over_family},
  };
  for (const Case& c : cases) {
    const auto prefix = read_ip_prefix(c.text);
    if (c.fault) {
      ASSERT_FALSE(prefix) << c.text;
      EXPECT_EQ(prefix.error(), *c.fault) << c.text;
    } else {
      ASSERT_TRUE(prefix) << c.text;
      EXPECT_EQ(prefix->length, c.length) << c.text;
    }
  }
}

TEST(IpPrefix, MatchesTheLeadingBitsWithinOneFamily) {
  struct Case {
    std::string_view prefix;
    std::string_view address;
    bool contained;
  };
  const Case cases[] = {
      {"10.9.9.9/8", "10.1.2.3", true},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"198.51.100.7", "198.51.100.7", true},
      {"198.51.100.7", "198.51.100.6", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
  };
  for (const Case& c : cases) {
    const auto prefix = read_ip_prefix(c.prefix);
    ASSERT_TRUE(prefix) << c.prefix;
    EXPECT_EQ(prefix_contains(*prefix, address(c.address)), c.contained) << c.prefix << " " << c.address;
  }
}

TEST(IpPrefix, PrivateIpv4NetworksEndWhereTheyShould) {
  for (std::string_view text : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.0",
                                "192.168.255.255"}) {
    EXPECT_TRUE(is_private_ipv4(address(text))) << text;
  }
  for (std::string_view text : {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
                                "192.169.0.0", "8.8.8.8", "::ffff:10.0.0.1", "fd00::1"}) {
    EXPECT_FALSE(is_private_ipv4(address(text))) << text;
  }
}

TEST(IpPrefix, SocketAddressesGiveTheSameBytes) {
  EXPECT_EQ(ip_address_of(boost::asio::ip::make_address("192.0.2.7")), address("192.0.2.7"));
  EXPECT_EQ(ip_address_of(boost::asio::ip::make_address("2001:db8::7")), address("2001:db8::7"));
}

}  // namespace
}  // namespace tarvexo
