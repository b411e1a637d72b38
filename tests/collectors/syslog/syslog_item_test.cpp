#include "collectors/syslog/syslog_item.hpp"

#include <gtest/gtest.h>

namespace tarvexo::collectors::syslog {
namespace {

TEST(SyslogBatchItem, CompactJsonInFieldOrder) {
  SyslogBatchItem item{"<13>caf\xC3\xA9 \"q\" \\ \t\x01", "192.0.2.10", "@1700000000"};
  EXPECT_EQ(write_syslog_item_json(item),
            "{\"line\":\"<13>caf\xC3\xA9 \\\"q\\\" \\\\ \\t\\u0001\","
            "\"source_ip\":\"192.0.2.10\",\"received_at\":\"@1700000000\"}");
}

TEST(SyslogArrivalStamp, WholeSecondsOrZero) {
  using namespace std::chrono;
  EXPECT_EQ(syslog_arrival_stamp(system_clock::time_point(milliseconds(1700000000999))), "@1700000000");
  EXPECT_EQ(syslog_arrival_stamp(system_clock::time_point(seconds(0))), "@0");
  EXPECT_EQ(syslog_arrival_stamp(system_clock::time_point(seconds(-5))), "@0");
}

TEST(SourceAddressText, StandardForms) {
  struct Case {
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8::7", "2001:db8::7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      // A single zero group is not shortened; the first of two equal runs is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      // Only the IPv4-mapped form is written with a dotted tail.
      {"::102:304", "::102:304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_address_text(boost::asio::ip::make_address(c.address)), c.expected) << c.address;
  }
}

}  // namespace
}  // namespace tarvexo::collectors::syslog

namespace tarvexo::collectors::syslog {
namespace {

// Items made from recycled ones hold exactly the new line, sender and stamp, however
// long the texts they reuse; the recycler keeps a bounded number of batches.
TEST(SyslogItemRecycler, ItemsMadeInReusedRoomHoldOnlyTheirOwnTexts) {
  SyslogItemRecycler recycler;
  recycler.give({{std::string(300, 'x'), "2001:db8::7:7:7:7:7", "@1700000000"}, {"short", "192.0.2.1", "@1"}});
  SyslogItems items;
  SyslogItems spare;
  append_syslog_item(items, spare, &recycler, "<13>a", "192.0.2.9", "@5");
  append_syslog_item(items, spare, &recycler, std::string(500, 'y'), "2001:db8::1", "@6");
  append_syslog_item(items, spare, &recycler, "<13>c", "192.0.2.9", "@7");  // none left: made afresh
  append_syslog_item(items, spare, nullptr, "<13>d", "192.0.2.9", "@8");
  EXPECT_EQ(items, (SyslogItems{{"<13>a", "192.0.2.9", "@5"},
                                {std::string(500, 'y'), "2001:db8::1", "@6"},
                                {"<13>c", "192.0.2.9", "@7"},
                                {"<13>d", "192.0.2.9", "@8"}}));

  for (std::size_t i = 0; i < kMaxRecycledSyslogBatches + 3; ++i) recycler.give({{"l", "s", "@1"}});
  recycler.give({});
  std::size_t kept = 0;
  while (!recycler.take().empty()) ++kept;
  EXPECT_EQ(kept, kMaxRecycledSyslogBatches);
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
