#include "collectors/netflow/flow_upload.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/flow_datagrams.hpp"

namespace tarvexo::collectors::netflow {
namespace {

TEST(IngestDisplayForm, KeepsOnlySchemeAndAuthority) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  static constexpr Case kCases[] = {
      {"https://ingest.example", "https://ingest.example"},
      {"https://ingest.example:8443/v1/flows", "https://ingest.example:8443"},
      {"https://ingest.example/v1/flows?token=abc", "https://ingest.example"},
      {"https://ingest.example?token=abc", "https://ingest.example"},
      {"https://ingest.example:8443?token=abc/x", "https://ingest.example:8443"},
      {"https://ingest.example#token=abc", "https://ingest.example"},
      {"https://ingest.example#a?b/c", "https://ingest.example"},
      {"http://[::1]:9000?key=1", "http://[::1]:9000"},
      {"https://user:secret@ingest.example/v1", "https://ingest.example"},
      {"ingest.example?token=abc", ""},
      {"https://[::1", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ingest_display_form(c.url), c.shown) << c.url;
}

using test::ip;

// The body is written from a prepared form of the flows; it must be, byte for byte,
// what the record machinery writes of the same batch.
void expect_body_as_the_records_write_it(const FlowBatch& batch) {
  std::string body = "kept";
  append_flow_batch_body(body, batch.exporter_ip, batch.flows);
  ASSERT_EQ(body, "kept" + json::write_compact(batch));
}

TEST(FlowBatchBody, IsWhatTheRecordsWriteAtEveryWidthAndLimit) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  FlowBatch batch{"192.0.2.10", {}};
  for (std::string_view address :
       {"0.0.0.0", "9.99.199.255", "100.10.1.0", "255.255.255.255", "::", "::1", "1::", "2001:db8::1:0:0:1",
        "fe80::abcd:ef01:2345:6789", "::ffff:0.0.0.0", "::ffff:192.0.2.1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    batch.flows.push_back({ip(address), ip("10.0.0.1"), 0, 65535, 0, 0, kMax64, 0});
    batch.flows.push_back({ip("10.0.0.1"), ip(address), 65535, 9, 255, kMax64, 1, kMax32});
  }
  expect_body_as_the_records_write_it(batch);
  expect_body_as_the_records_write_it(FlowBatch{"::1", {}});
  // The label is the sender's address text; were it anything else, it is escaped as
  // the records escape it.
  batch.exporter_ip = "odd\"label\n";
  expect_body_as_the_records_write_it(batch);
}

TEST(FlowBatchBody, IsWhatTheRecordsWriteForFullBatchesOfAnyNumbers) {
  std::mt19937_64 random(67);
  auto number = [&](std::uint64_t most) {
    // Every count of digits about as often as every other.
    const int digits = static_cast<int>(random() % 21);
    std::uint64_t value = random();
    for (int i = digits; i < 20 && value > 0; ++i) value /= 10;
    return value > most ? most : value;
  };
  for (int round = 0; round < 20; ++round) {
    FlowBatch batch{"203.0.113.9", {}};
    for (std::size_t i = 0; i < kMaxBatchFlows; ++i) {
      std::array<std::uint8_t, 16> v6{};
      for (auto& byte : v6) byte = random() % 3 == 0 ? 0 : static_cast<std::uint8_t>(random());
      std::array<std::uint8_t, 4> v4{};
      for (auto& byte : v4) byte = static_cast<std::uint8_t>(random());
      FlowRecord flow;
      flow.src_ip = random() % 4 == 0 ? FlowAddress::ipv6(v6) : FlowAddress::ipv4(v4);
      flow.dst_ip = random() % 4 == 0 ? FlowAddress::ipv4(v4) : FlowAddress::ipv6(v6);
      flow.src_port = static_cast<std::uint16_t>(number(65535));
      flow.dst_port = static_cast<std::uint16_t>(number(65535));
      flow.proto = static_cast<std::uint8_t>(number(255));
      flow.bytes = number(std::numeric_limits<std::uint64_t>::max());
      flow.packets = number(std::numeric_limits<std::uint64_t>::max());
      flow.duration_ms = static_cast<std::uint32_t>(number(std::numeric_limits<std::uint32_t>::max()));
      batch.flows.push_back(flow);
    }
    expect_body_as_the_records_write_it(batch);
  }
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
