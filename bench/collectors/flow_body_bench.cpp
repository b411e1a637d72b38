// Cost of writing the body of one post: a full batch of flows as the collector sends
// it, of IPv4 flows (the common case) and of IPv6 flows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "collectors/netflow/flow_upload.hpp"

namespace {

using tarvexo::collectors::netflow::append_flow_batch_body;
using tarvexo::collectors::netflow::FlowAddress;
using tarvexo::collectors::netflow::FlowBatch;
using tarvexo::collectors::netflow::FlowRecord;
using tarvexo::collectors::netflow::kMaxBatchFlows;

// Numbers of the sizes a busy exporter reports: ports of five digits, byte counts of
// four to six, packet counts of two, durations of four.
FlowBatch full_batch(bool v6) {
  FlowBatch batch{"192.0.2.10", {}};
  for (std::uint32_t i = 0; i < kMaxBatchFlows; ++i) {
    FlowRecord flow;
    const std::string src = v6 ? "2001:db8::" + std::to_string(0x1000 + i) : "10.0." + std::to_string(i / 10) + "." + std::to_string(i);
    const std::string dst = v6 ? "2001:db8:0:1::" + std::to_string(i % 7) : "192.168.1." + std::to_string(i % 7);
    flow.src_ip = FlowAddress::from_text(src).value();
    flow.dst_ip = FlowAddress::from_text(dst).value();
    flow.src_port = static_cast<std::uint16_t>(40000 + i);
    flow.dst_port = 443;
    flow.proto = 6;
    flow.bytes = 1500ull * (i + 1);
    flow.packets = 10 + i % 30;
    flow.duration_ms = 1000 + i;
    batch.flows.push_back(std::move(flow));
  }
  return batch;
}

void write_bodies(benchmark::State& state, const FlowBatch& batch) {
  std::string body;
  for (auto _ : state) {
    body.clear();
    append_flow_batch_body(body, batch.exporter_ip, batch.flows);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.flows.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_WriteFlowBodyIpv4(benchmark::State& state) { write_bodies(state, full_batch(false)); }
BENCHMARK(BM_WriteFlowBodyIpv4);

void BM_WriteFlowBodyIpv6(benchmark::State& state) { write_bodies(state, full_batch(true)); }
BENCHMARK(BM_WriteFlowBodyIpv6);

}  // namespace
