// Cost of decoding one flow datagram: a full NetFlow v5 datagram (30 records), into a
// list of its own and into one kept list, and an IPFIX data set of the same size, IPv4
// and IPv6, against a learned template.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "collectors/netflow/flow_decoder.hpp"

namespace {

using tarvexo::collectors::netflow::decode_flow_datagram;
using tarvexo::collectors::netflow::IpfixTemplateCache;

constexpr std::string_view kExporter = "192.0.2.10";
constexpr int kRecords = 30;

struct Writer {
  std::vector<std::uint8_t> out;
  Writer& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Writer& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  void patch_u16(std::size_t at, std::size_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  }
};

std::vector<std::uint8_t> v5_datagram() {
  Writer w;
  w.u16(5).u16(kRecords).u32(1).u32(2).u32(3).u32(4).u32(0);
  for (int i = 0; i < kRecords; ++i) {
    w.u32(0x0a000000u + static_cast<std::uint32_t>(i)).u32(0xc0a80101u).u32(0).u16(1).u16(2);
    w.u32(10 + i).u32(1500 * (i + 1)).u32(1000).u32(2000 + i);
    w.u16(static_cast<std::uint16_t>(40000 + i)).u16(443).u8(0).u8(0x1b).u8(6).u8(0);
    w.u16(0).u16(0).u8(24).u8(24).u16(0);
  }
  return w.out;
}

// Template 256: addresses, ports, protocol, octets (8 bytes), packets (8 bytes).
std::vector<std::uint8_t> ipfix_message(bool v6, bool with_template) {
  Writer w;
  w.u16(10).u16(0).u32(1700000000).u32(1).u32(0);
  std::uint16_t src_element = v6 ? 27 : 8;
  std::uint16_t dst_element = v6 ? 28 : 12;
  std::uint16_t address_length = v6 ? 16 : 4;
  if (with_template) {
    w.u16(2).u16(4 + 4 + 7 * 4).u16(256).u16(7);
    w.u16(src_element).u16(address_length).u16(dst_element).u16(address_length);
    w.u16(7).u16(2).u16(11).u16(2).u16(4).u16(1).u16(1).u16(8).u16(2).u16(8);
  }
  std::size_t set_start = w.out.size();
  w.u16(256).u16(0);
  for (int i = 0; i < kRecords; ++i) {
    for (int side = 0; side < 2; ++side) {
      if (v6) {
        w.u32(0x20010db8).u32(0).u32(static_cast<std::uint32_t>(side)).u32(0x1000u + static_cast<std::uint32_t>(i));
      } else {
        w.u32(0x0a000000u + static_cast<std::uint32_t>(i * 2 + side));
      }
    }
    w.u16(static_cast<std::uint16_t>(40000 + i)).u16(443).u8(6);
    w.u32(0).u32(1500u * static_cast<std::uint32_t>(i + 1)).u32(0).u32(10u + static_cast<std::uint32_t>(i));
  }
  w.patch_u16(set_start + 2, w.out.size() - set_start);
  w.patch_u16(2, w.out.size());
  return w.out;
}

void BM_DecodeNetflowV5Datagram(benchmark::State& state) {
  auto datagram = v5_datagram();
  IpfixTemplateCache cache;
  for (auto _ : state) {
    auto flows = decode_flow_datagram(datagram, kExporter, cache);
    benchmark::DoNotOptimize(flows);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeNetflowV5Datagram);

// As the collector decodes: into a batch's list whose room serves batch after batch.
void BM_DecodeNetflowV5IntoAKeptList(benchmark::State& state) {
  auto datagram = v5_datagram();
  IpfixTemplateCache cache;
  std::vector<tarvexo::collectors::netflow::FlowRecord> flows;
  flows.reserve(kRecords);
  for (auto _ : state) {
    flows.clear();
    decode_flow_datagram(datagram, kExporter, cache, flows);
    benchmark::DoNotOptimize(flows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeNetflowV5IntoAKeptList);

void decode_ipfix(benchmark::State& state, bool v6) {
  IpfixTemplateCache cache;
  auto learned = decode_flow_datagram(ipfix_message(v6, true), kExporter, cache);
  if (learned.size() != kRecords) state.SkipWithError("template not learned");
  auto datagram = ipfix_message(v6, false);
  for (auto _ : state) {
    auto flows = decode_flow_datagram(datagram, kExporter, cache);
    benchmark::DoNotOptimize(flows);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_DecodeIpfixDataSetIpv4(benchmark::State& state) { decode_ipfix(state, false); }
BENCHMARK(BM_DecodeIpfixDataSetIpv4);

void BM_DecodeIpfixDataSetIpv6(benchmark::State& state) { decode_ipfix(state, true); }
BENCHMARK(BM_DecodeIpfixDataSetIpv6);

}  // namespace
