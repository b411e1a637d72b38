// The probe checks: the metric table and the templates as tables, and the checks
// themselves against loopback peers in a private network namespace (a TCP listener
// and a scripted SNMP device for what a real daemon cannot show).

#include "netprobe/probe_checks.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netprobe/snmp_test_bytes.hpp"
#include "netprobe/snmp_test_device.hpp"
#include "support/network_namespace.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;
using test::concat;
using test::hex;
using test::kSysDescr;
using test::kSysUpTime;
using test::tlv;

const Oid kTemp{1, 3, 6, 1, 2, 1, 33, 1, 2, 7, 0};
const Oid kCharge{1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0};

AssignedNetworkProbe probe(std::uint64_t id, std::string ip_text, std::uint16_t port, std::string protocol) {
  AssignedNetworkProbe p;
  p.id = id;
  p.ip = std::move(ip_text);
  p.port = port;
  p.protocol = std::move(protocol);
  return p;
}

TEST(ProbeMetrics, TheKeyTableTakesKindsRangesAndTheLaterBinding) {
  struct Case {
    Oid oid;
    SnmpValue value;
    json::Value expected;  // an empty object: no key
  };
  const std::string long_desc = std::string(119, 'a') + "ğ" + std::string(180, 'b');
  const Case cases[] = {
      {kSysUpTime, std::int64_t{123456}, {{"uptime_secs", 1234}}},
      {kSysUpTime, std::int64_t{-250}, {{"uptime_secs", -2}}},
      {kTemp, std::int64_t{151}, json::Value::object()},
      {kTemp, std::int64_t{-20}, {{"temp_c", -20}}},
      {{1, 3, 6, 1, 4, 1, 6574, 1, 2, 0}, std::int64_t{45}, {{"temp_c", 45}}},
      {kCharge, std::int64_t{101}, json::Value::object()},
      {kCharge, std::int64_t{87}, {{"battery_pct", 87}}},
      {kCharge, std::string("87"), json::Value::object()},
      {kSysDescr, std::int64_t{5}, json::Value::object()},
      {kSysDescr, std::string(), json::Value::object()},
      {kSysDescr, long_desc, {{"sys_desc", std::string(119, 'a') + "ğ"}}},
      {{1, 3, 6, 1, 2, 1, 1, 5, 0}, std::string(100, 'n'), {{"sys_name", std::string(80, 'n')}}},
      {{1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1}, std::int64_t{1}, {{"if1_up", true}}},
      {{1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1}, std::int64_t{2}, {{"if1_up", false}}},
      {{1, 3, 6, 1, 2, 1, 2, 1, 0}, std::int64_t{-1}, json::Value::object()},
      {{1, 3, 6, 1, 2, 1, 33, 1, 4, 4, 1, 5, 1}, std::int64_t{200}, {{"ups_load_pct", 200}}},
      {{1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1}, std::int64_t{4242}, {{"page_count", 4242}}},
      {{1, 3, 6, 1, 4, 1, 2021, 10, 1, 3, 1}, std::string("0.15"), {{"load_1m", "0.15"}}},
      {{1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 8, 0}, std::int64_t{7}, {{"active_sessions", 7}}},
      // Exact names only: a longer or shorter OID adds nothing.
      {{1, 3, 6, 1, 2, 1, 1, 3, 0, 0}, std::int64_t{100}, json::Value::object()},
      {{1, 3, 6, 1, 2, 1, 1, 3}, std::int64_t{100}, json::Value::object()},
  };
  for (const auto& c : cases) {
    json::Value metrics = json::Value::object();
    map_snmp_metrics(metrics, {{c.oid, c.value}});
    EXPECT_EQ(metrics, c.expected) << c.expected.dump();
  }
  json::Value metrics = json::Value::object();
  map_snmp_metrics(metrics, {{kTemp, std::int64_t{20}}, {kTemp, std::int64_t{200}}, {kCharge, std::int64_t{5}},
                             {kCharge, std::int64_t{6}}});
  EXPECT_EQ(metrics, json::Value({{"temp_c", 20}, {"battery_pct", 6}}));
}

TEST(ProbeMetrics, TemplatesAreChosenTrimmedAndCaseBlind) {
  const auto generic = probe_template_oids(std::nullopt);
  EXPECT_EQ(generic, (std::vector<Oid>{kCharge, kTemp, {1, 3, 6, 1, 2, 1, 2, 1, 0}}));
  EXPECT_EQ(probe_template_oids(std::string(" UPS ")).front(), kCharge);
  EXPECT_EQ(probe_template_oids(std::string(" UPS ")).size(), 4u);
  EXPECT_EQ(probe_template_oids(std::string("Printer")).size(), 2u);
  EXPECT_EQ(probe_template_oids(std::string("nas")).size(), 3u);
  EXPECT_EQ(probe_template_oids(std::string("switch")).size(), 4u);
  EXPECT_EQ(probe_template_oids(std::string("firewall")).size(), 5u);
  EXPECT_EQ(probe_template_oids(std::string("router")), generic);
  EXPECT_EQ(probe_template_oids(std::string("")), generic);
}

TEST(ProbeResultJson, AbsentFieldsAreLeftOutAndKeysSorted) {
  ProbeResult down{7, "down", std::nullopt, std::nullopt, std::string("x")};
  EXPECT_EQ(json::dump_compact(json::to_json(down)), R"({"error":"x","id":7,"status":"down"})");
  ProbeResult up{8, "up", 3u, json::Value{{"uptime_secs", 1}}, std::nullopt};
  EXPECT_EQ(json::dump_compact(json::to_json(up)), R"({"id":8,"latency_ms":3,"metrics":{"uptime_secs":1},"status":"up"})");
}

// A listening TCP socket on a loopback port; -1 when it could not be made.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ProbeChecks, TcpConnectProtocolChoiceAndTheTargetGuard) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  Listener listener;
  ASSERT_NE(listener.port, 0);
  std::uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  AddressResolver resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<ip::address>> {
    if (host == "metadata.test") return std::vector{ip::make_address("169.254.169.254"), ip::make_address("fe80::1")};
    return fail("unknown host");
  };
  auto results = run_probe_checks({probe(1, "127.0.0.1", listener.port, "tcp"),
                                   probe(2, "127.0.0.1", listener.port, "SNMP_V2C"),
                                   probe(3, "127.0.0.1", listener.port, "snmp_v2c "),
                                   probe(4, "127.0.0.1", closed, ""),
                                   probe(5, "169.254.169.254", listener.port, "tcp"),
                                   probe(6, "fe80::1", 161, "snmp_v2c"),
                                   probe(7, "metadata.test", 161, "snmp_v3"),
                                   probe(8, "127.0.0.1", 0, "tcp")},
                                  resolver);
  ASSERT_EQ(results.size(), 8u);
  for (std::uint64_t id : {1, 2, 3}) {
    const auto& r = results[id - 1];
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.status, "up") << id << " " << r.error.value_or("");
    EXPECT_TRUE(r.latency_ms);
    EXPECT_FALSE(r.metrics);
    EXPECT_FALSE(r.error);
  }
  EXPECT_EQ(results[3].status, "down");
  EXPECT_TRUE(results[3].error->starts_with("TCP bağlantı hatası: ")) << *results[3].error;
  EXPECT_FALSE(results[3].latency_ms);
  for (std::size_t i : {4, 5, 6}) {
    EXPECT_EQ(results[i].status, "down");
    EXPECT_EQ(results[i].error, "Geçersiz IP adresi");
  }
  // Port 0 is kept for a TCP check.
  EXPECT_TRUE(results[7].error->starts_with("TCP bağlantı hatası: ")) << *results[7].error;
  EXPECT_TRUE(run_probe_checks({}).empty());
}

// ---------------------------------------------------------------------------
// SNMPv2c against a scripted device

constexpr std::uint16_t kDevicePort = 16181;

Bytes octets(std::string_view text) { return tlv(kTagOctetString, Bytes(text.begin(), text.end())); }

struct V2cReply {
  std::int64_t request_id = 0;
  std::int64_t error_status = 0;
  std::vector<std::pair<Oid, Bytes>> bindings;  // value elements as they travel

  Bytes bytes() const {
    Bytes list;
    for (const auto& [oid, value] : bindings) {
      auto one = tlv(kTagSequence, concat({encode_ber_oid(oid), value}));
      list.insert(list.end(), one.begin(), one.end());
    }
    auto pdu = tlv(kTagResponse,
                   concat({tlv(kTagInteger, encode_ber_integer(static_cast<std::int32_t>(request_id))),
                           tlv(kTagInteger, encode_ber_integer(static_cast<std::int32_t>(error_status))),
                           tlv(kTagInteger, hex("00")), tlv(kTagSequence, list)}));
    return tlv(kTagSequence, concat({tlv(kTagInteger, hex("01")), octets("public"), pdu}));
  }
};

Bytes v2c(std::int64_t request_id, std::int64_t error_status = 0,
          std::vector<std::pair<Oid, Bytes>> bindings = {}) {
  return V2cReply{request_id, error_status, std::move(bindings)}.bytes();
}

// The request-id of a v2c GetRequest.
std::int64_t request_id_of(const Bytes& request) {
  auto message = read_snmp_tlv(request);
  auto version = read_snmp_tlv(message->content);
  auto community = read_snmp_tlv(version->rest);
  auto pdu = read_snmp_tlv(community->rest);
  auto id = read_snmp_tlv(pdu->content);
  return *read_ber_signed(id->content);
}

Bytes ticks(std::uint32_t value) {
  return tlv(kTagTimeTicks, encode_ber_integer(static_cast<std::int32_t>(value)));
}

TEST(ProbeChecks, V2cRequestIdsStrayRepliesErrorsAndMissingValues) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  const SocketAddress device{ip::make_address("127.0.0.1"), kDevicePort};
  {
    // Strays first: another host, then another request-id; then the answer.
    test::ScriptedDevice scripted(kDevicePort, 1, [](const Bytes& request) {
      auto id = request_id_of(request);
      return std::vector<test::DeviceDatagram>{{"127.0.0.2", v2c(id)},
                                               {"127.0.0.1", v2c(id + 1)},
                                               {"127.0.0.1", v2c(id, 0, {{kSysUpTime, ticks(500)}})}};
    });
    ASSERT_TRUE(scripted.listening());
    auto reply = snmp_v2c_get(device, as_bytes("public"), 5, {kSysDescr}, std::chrono::seconds(2));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->request_id, 5);
    ASSERT_EQ(reply->varbinds.size(), 1u);
  }
  {
    // Only strays: the wait goes on to the deadline.
    test::ScriptedDevice scripted(kDevicePort, 1, [](const Bytes& request) {
      auto id = request_id_of(request);
      return std::vector<test::DeviceDatagram>{{"127.0.0.2", v2c(id)}, {"127.0.0.1", v2c(id + 7)}};
    });
    auto start = std::chrono::steady_clock::now();
    auto reply = snmp_v2c_get(device, as_bytes("public"), 5, {kSysDescr}, std::chrono::milliseconds(300));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with("SNMP zaman aşımı")) << reply.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  }
  {
    // Position 2: ids 102 and 103; the device answers the first GET only, so the
    // result keeps that GET's values and the template.
    test::ScriptedDevice scripted(kDevicePort, 2, [](const Bytes& request) {
      auto id = request_id_of(request);
      if (id != 102) return std::vector<test::DeviceDatagram>{};
      return std::vector<test::DeviceDatagram>{
          {"127.0.0.1", v2c(id, 0, {{kSysDescr, octets("ups box")}, {kSysUpTime, ticks(123456)}})}};
    });
    auto noise = probe(0, "169.254.1.1", 161, "tcp");
    auto ups = probe(9, "127.0.0.1", kDevicePort, "snmp_v2c");
    ups.template_name = "router";
    auto results = run_probe_checks({noise, noise, ups});
    ASSERT_EQ(scripted.requests().size(), 2u);
    EXPECT_EQ(request_id_of(scripted.requests()[0]), 102);
    EXPECT_EQ(request_id_of(scripted.requests()[1]), 103);
    EXPECT_EQ(results[2].status, "up");
    EXPECT_TRUE(results[2].latency_ms);
    EXPECT_EQ(results[2].metrics,
              json::Value({{"sys_desc", "ups box"}, {"uptime_secs", 1234}, {"template", "router"}}));
  }
  {
    // Error-status 2: a warning without latency or metrics.
    test::ScriptedDevice scripted(kDevicePort, 1, [](const Bytes& request) {
      return std::vector<test::DeviceDatagram>{{"127.0.0.1", v2c(request_id_of(request), 2)}};
    });
    auto results = run_probe_checks({probe(3, "127.0.0.1", kDevicePort, "snmp_v2c")});
    EXPECT_EQ(results[0], (ProbeResult{3, "warn", std::nullopt, std::nullopt, std::string("SNMP hata kodu: 2")}));
  }
  {
    // Only noSuchObject, no template: up, without a metrics key.
    test::ScriptedDevice scripted(kDevicePort, 2, [](const Bytes& request) {
      return std::vector<test::DeviceDatagram>{
          {"127.0.0.1", v2c(request_id_of(request), 0, {{kSysDescr, hex("80 00")}, {kSysUpTime, hex("80 00")}})}};
    });
    auto results = run_probe_checks({probe(4, "127.0.0.1", kDevicePort, "snmp_v2c")});
    EXPECT_EQ(results[0].status, "up");
    EXPECT_TRUE(results[0].latency_ms);
    EXPECT_FALSE(results[0].metrics);
    EXPECT_FALSE(results[0].error);
  }
}

}  // namespace
}  // namespace tarvexo::netprobe
