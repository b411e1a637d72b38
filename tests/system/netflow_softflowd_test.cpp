// softflowd replays a small capture and exports its flows, as NetFlow v5 and as
// IPFIX (IPv6 flows included), to the collector running in a private network
// namespace; the ingest must receive exactly the flows the capture holds.

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/netflow/flow_record.hpp"
#include "collectors/netflow/flow_upload.hpp"
#include "collectors/netflow/netflow_collector.hpp"
#include "host/command_runner.hpp"
#include "foundation/json.hpp"
#include "support/log_capture.hpp"
#include "support/netflow_harness.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace tarvexo::collectors::netflow {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kCapture =
    std::filesystem::path(TARVEXO_TEST_DATA_DIR) / "data" / "netflow" / "flows.pcap";
constexpr std::uint16_t kPort = 2055;

// ---------------------------------------------------------------------------
// What the capture holds, read independently of the collector: each direction of a
// conversation is one flow; its times are the conversation's, as the exporter keeps
// one entry for both directions.

struct Packet {
  std::uint64_t millis = 0;
  std::string src;
  std::string dst;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t proto = 0;
  std::uint64_t ip_bytes = 0;  // the IP header included
  bool v6 = false;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string address(const std::uint8_t* p, bool v6) {
  if (v6) return ipv6_text(std::span<const std::uint8_t, 16>(p, 16));
  return ipv4_text(std::span<const std::uint8_t, 4>(p, 4));
}

std::vector<Packet> read_capture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Packet> packets;
  std::size_t offset = 24;  // little-endian classic header, Ethernet frames
  while (offset + 16 <= file.size()) {
    std::uint32_t seconds, micros, captured;
    std::memcpy(&seconds, &file[offset], 4);
    std::memcpy(&micros, &file[offset + 4], 4);
    std::memcpy(&captured, &file[offset + 8], 4);
    const std::uint8_t* frame = &file[offset + 16];
    offset += 16 + captured;
    Packet packet;
    packet.millis = std::uint64_t{seconds} * 1000 + micros / 1000;
    std::uint16_t ethertype = be16(frame + 12);
    const std::uint8_t* ip = frame + 14;
    const std::uint8_t* transport = nullptr;
    if (ethertype == 0x0800) {
      packet.ip_bytes = be16(ip + 2);
      packet.proto = ip[9];
      packet.src = address(ip + 12, false);
      packet.dst = address(ip + 16, false);
      transport = ip + (ip[0] & 0x0f) * 4;
    } else {
      packet.v6 = true;
      packet.ip_bytes = 40u + be16(ip + 4);
      packet.proto = ip[6];
      packet.src = address(ip + 8, true);
      packet.dst = address(ip + 24, true);
      transport = ip + 40;
    }
    packet.src_port = be16(transport);
    packet.dst_port = be16(transport + 2);
    packets.push_back(packet);
  }
  return packets;
}

auto flow_key(const FlowRecord& f) { return std::tie(f.src_ip, f.dst_ip, f.src_port, f.dst_port, f.proto); }

std::vector<FlowRecord> sorted(std::vector<FlowRecord> flows) {
  std::sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) { return flow_key(a) < flow_key(b); });
  return flows;
}

// The flows of the capture. NetFlow v5 carries no IPv6 and gives durations; IPFIX
// flows as the collector reads them carry duration 0.
std::vector<FlowRecord> expected_flows(const std::vector<Packet>& packets, bool v5) {
  using Conversation = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t, std::uint8_t>;
  auto conversation_of = [](const Packet& p) {
    if (std::tie(p.src, p.src_port) < std::tie(p.dst, p.dst_port)) {
      return Conversation{p.src, p.dst, p.src_port, p.dst_port, p.proto};
    }
    return Conversation{p.dst, p.src, p.dst_port, p.src_port, p.proto};
  };
  std::map<Conversation, std::pair<std::uint64_t, std::uint64_t>> times;
  std::map<Conversation, std::map<bool, FlowRecord>> directions;
  for (const auto& p : packets) {
    if (v5 && p.v6) continue;
    auto conversation = conversation_of(p);
    auto [it, first] = times.try_emplace(conversation, p.millis, p.millis);
    it->second.first = std::min(it->second.first, p.millis);
    it->second.second = std::max(it->second.second, p.millis);
    bool forward = std::get<0>(conversation) == p.src && std::get<2>(conversation) == p.src_port;
    FlowRecord& flow = directions[conversation][forward];
    flow.src_ip = FlowAddress::from_text(p.src).value();
    flow.dst_ip = FlowAddress::from_text(p.dst).value();
    flow.src_port = p.src_port;
    flow.dst_port = p.dst_port;
    flow.proto = p.proto;
    flow.packets += 1;
    flow.bytes += p.ip_bytes;
  }
  std::vector<FlowRecord> flows;
  for (auto& [conversation, both] : directions) {
    for (auto& [forward, flow] : both) {
      const auto& [first, last] = times[conversation];
      flow.duration_ms = v5 ? static_cast<std::uint32_t>(last - first) : 0;
      flows.push_back(flow);
    }
  }
  return sorted(flows);
}

void replay_with_softflowd(const test::TempDir& dir, const std::string& collector, const std::string& version) {
  Command command;
  command.program = "softflowd";
  // -r replays the capture and exports every flow at its end; -a takes the capture's
  // clock for the flow times; -c none: no control socket.
  command.args = {"-r", kCapture.string(), "-n", collector, "-v", version, "-d", "-a", "-c", "none",
                  "-p", (dir / ("softflowd-" + version + ".pid")).string()};
  if (version == "10") command.args.push_back("-6");
  auto output = run_system_command(command, 60, "softflowd timed out");
  ASSERT_TRUE(output.exited_normally) << output.text;
  ASSERT_EQ(output.exit_code, 0) << output.text;
}

TEST(NetflowSoftflowdTest, ExportedFlowsReachTheIngestAsTheCaptureHoldsThem) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  auto found = run_system_command(Command{.program = "softflowd", .args = {"-h"}}, 10, "");
  if (found.text.find("softflowd") == std::string::npos) {
    FAIL() << "softflowd is needed (scripts/setup installs it): " << found.text;
  }
  auto packets = read_capture(kCapture);
  ASSERT_EQ(packets.size(), 11u);

  test::TestHttpServer ingest([](const test::TestHttpRequest&) { return test::TestHttpResponse{}; });
  test::LogCapture log;
  test::TempDir dir;
  NetflowCollectorConfig config;
  config.ingest_url = ingest.url("/netflow");
  config.bind_address = "[::]:" + std::to_string(kPort);
  config.allowed_sources = {"127.0.0.1", "::1"};
  test::RunningNetflowCollector collector(config, std::nullopt, log);
  ASSERT_TRUE(collector.listening());

  // v5 over IPv4 (seen through the dual-stack socket as ::ffff:127.0.0.1), then
  // IPFIX over IPv6 from another exporter address.
  replay_with_softflowd(dir, "127.0.0.1:" + std::to_string(kPort), "5");
  ASSERT_TRUE(test::wait_until_udp_queue_empty(kPort, 10s));
  replay_with_softflowd(dir, "[::1]:" + std::to_string(kPort), "10");
  ASSERT_TRUE(test::wait_until_udp_queue_empty(kPort, 10s));
  EXPECT_EQ(collector.stop(SIGTERM), 0);

  std::map<std::string, std::vector<FlowRecord>> by_exporter;
  for (const auto& request : ingest.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/netflow");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    auto batch = json::parse_as<FlowBatch>(request.body);
    ASSERT_TRUE(batch.has_value()) << request.body;
    ASSERT_FALSE(batch->flows.empty());
    auto& flows = by_exporter[batch->exporter_ip];
    flows.insert(flows.end(), batch->flows.begin(), batch->flows.end());
  }
  ASSERT_EQ(by_exporter.size(), 2u);
  auto expected_v5 = expected_flows(packets, true);
  auto expected_ipfix = expected_flows(packets, false);
  ASSERT_EQ(expected_v5.size(), 3u);
  ASSERT_EQ(expected_ipfix.size(), 6u);
  EXPECT_EQ(sorted(by_exporter["::ffff:127.0.0.1"]), expected_v5);
  auto ipfix = sorted(by_exporter["::1"]);
  EXPECT_EQ(ipfix, expected_ipfix);
  EXPECT_TRUE(std::any_of(ipfix.begin(), ipfix.end(), [](const FlowRecord& f) {
    return f.src_ip.length == 16;
  }));
}

}  // namespace
}  // namespace tarvexo::collectors::netflow
