#include "netprobe/probe_checks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "netprobe/snmpv3.hpp"
#include "netprobe/udp_exchange.hpp"
#include "foundation/text.hpp"
#include "platform/descriptors.hpp"

namespace tarvexo::netprobe {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

const Oid kSysDescrOid{1, 3, 6, 1, 2, 1, 1, 1, 0};
const Oid kSysUpTimeOid{1, 3, 6, 1, 2, 1, 1, 3, 0};

// ---------------------------------------------------------------------------
// The metric table

enum class MetricKind { text, integer, up_flag, ticks_as_seconds };

struct MetricRule {
  std::string_view key;
  Oid oid;
  MetricKind kind;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::size_t max_chars = 0;  // texts only
};

constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAnyLow = std::numeric_limits<std::int64_t>::min();

const std::vector<MetricRule>& metric_rules() {
  static const std::vector<MetricRule> rules{
      {"sys_desc", kSysDescrOid, MetricKind::text, kAnyLow, kAny, kSysDescMaxChars},
      {"uptime_secs", kSysUpTimeOid, MetricKind::ticks_as_seconds},
      {"sys_name", {1, 3, 6, 1, 2, 1, 1, 5, 0}, MetricKind::text, kAnyLow, kAny, kSysNameMaxChars},
      {"if_count", {1, 3, 6, 1, 2, 1, 2, 1, 0}, MetricKind::integer, 0},
      {"if1_up", {1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1}, MetricKind::up_flag},
      {"if1_in_octets", {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1}, MetricKind::integer},
      {"if1_out_octets", {1, 3, 6, 1, 2, 1, 2, 2, 1, 16, 1}, MetricKind::integer},
      {"battery_pct", {1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0}, MetricKind::integer, 0, 100},
      {"temp_c", {1, 3, 6, 1, 2, 1, 33, 1, 2, 7, 0}, MetricKind::integer, -20, 150},
      {"temp_c", {1, 3, 6, 1, 4, 1, 6574, 1, 2, 0}, MetricKind::integer, -20, 150},
      {"est_mins_remaining", {1, 3, 6, 1, 2, 1, 33, 1, 2, 3, 0}, MetricKind::integer, 0},
      {"ups_load_pct", {1, 3, 6, 1, 2, 1, 33, 1, 4, 4, 1, 5, 1}, MetricKind::integer, 0, 200},
      {"load_1m", {1, 3, 6, 1, 4, 1, 2021, 10, 1, 3, 1}, MetricKind::text},
      {"cpu_pct", {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 3, 0}, MetricKind::integer, 0, 100},
      {"mem_pct", {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 4, 0}, MetricKind::integer, 0, 100},
      {"active_sessions", {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 8, 0}, MetricKind::integer, 0},
      {"printer_status", {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, MetricKind::integer},
      {"page_count", {1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1}, MetricKind::integer, 0},
  };
  return rules;
}

std::optional<json::Value> metric_value(const MetricRule& rule, const SnmpValue& value) {
  if (rule.kind == MetricKind::text) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->empty()) return std::nullopt;
    if (rule.max_chars == 0) return json::Value(*text);
    return json::Value(std::string(truncate_scalars(*text, rule.max_chars)));
  }
  const auto* number = std::get_if<std::int64_t>(&value);
  if (number == nullptr || *number < rule.min || *number > rule.max) return std::nullopt;
  switch (rule.kind) {
    case MetricKind::up_flag: return json::Value(*number == 1);
    case MetricKind::ticks_as_seconds: return json::Value(*number / 100);
    default: return json::Value(*number);
  }
}

// ---------------------------------------------------------------------------
// Templates

struct TemplateOids {
  std::string_view name;
  std::vector<Oid> oids;
};

const std::vector<TemplateOids>& template_table() {
  static const std::vector<TemplateOids> table{
      {"ups",
       {{1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0},
        {1, 3, 6, 1, 2, 1, 33, 1, 2, 7, 0},
        {1, 3, 6, 1, 2, 1, 33, 1, 2, 3, 0},
        {1, 3, 6, 1, 2, 1, 33, 1, 4, 4, 1, 5, 1}}},
      {"nas",
       {{1, 3, 6, 1, 2, 1, 1, 5, 0}, {1, 3, 6, 1, 4, 1, 6574, 1, 2, 0}, {1, 3, 6, 1, 4, 1, 2021, 10, 1, 3, 1}}},
      {"switch",
       {{1, 3, 6, 1, 2, 1, 2, 1, 0},
        {1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1},
        {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1},
        {1, 3, 6, 1, 2, 1, 2, 2, 1, 16, 1}}},
      {"printer", {{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, {1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1}}},
      {"firewall",
       {{1, 3, 6, 1, 2, 1, 1, 5, 0},
        {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 3, 0},
        {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 4, 0},
        {1, 3, 6, 1, 4, 1, 12356, 101, 4, 1, 8, 0},
        {1, 3, 6, 1, 2, 1, 2, 1, 0}}},
      {"generic",
       {{1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0}, {1, 3, 6, 1, 2, 1, 33, 1, 2, 7, 0}, {1, 3, 6, 1, 2, 1, 2, 1, 0}}},
  };
  return table;
}

// ---------------------------------------------------------------------------
// One check each

ProbeResult down(std::uint64_t id, std::string error) {
  return ProbeResult{id, std::string(kStatusDown), std::nullopt, std::nullopt, std::move(error)};
}

ProbeResult warn(std::uint64_t id, std::string_view format, std::int64_t error_status) {
  return ProbeResult{id, std::string(kStatusWarn), std::nullopt, std::nullopt,
                     with_detail(format, std::to_string(error_status))};
}

ProbeResult up(std::uint64_t id, std::uint32_t latency_ms, json::Value metrics) {
  ProbeResult result{id, std::string(kStatusUp), latency_ms, std::nullopt, std::nullopt};
  if (!metrics.empty()) result.metrics = std::move(metrics);
  return result;
}

std::uint16_t snmp_port(const AssignedNetworkProbe& probe) {
  return probe.port == 0 ? kDefaultProbePort : probe.port;
}

bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

void add_template_metric(json::Value& metrics, const AssignedNetworkProbe& probe) {
  if (is_set(probe.template_name)) metrics["template"] = *probe.template_name;
}

// A non-blocking connect waited for with poll, so the time-out holds whatever the
// kernel's own SYN retries would take.
Result<void> tcp_connect(const SocketAddress& target, std::chrono::milliseconds timeout) {
  ip::tcp::endpoint endpoint(target.address, target.port);
  UniqueFd socket = platform::open_socket(endpoint.data()->sa_family, SOCK_STREAM, 0, platform::SocketBlocking::non_blocking);
  if (!socket.is_open()) return fail(os_error_text(errno));
  if (::connect(socket.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
  if (errno != EINPROGRESS) return fail(os_error_text(errno));
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
    pollfd wait{socket.get(), POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
    return {};
  }
}

ProbeResult tcp_check(const AssignedNetworkProbe& probe, const AddressResolver& resolver) {
  auto target = check_probe_target(probe.ip, probe.port, resolver);
  if (!target) return down(probe.id, std::string(kInvalidTarget));
  auto start = Clock::now();
  auto connected = tcp_connect(*target, kTcpConnectTimeout);
  if (!connected) return down(probe.id, with_detail(kTcpConnectError, connected.error().message));
  return up(probe.id, elapsed_rtt_millis(start), json::Value::object());
}

ProbeResult v2c_check(const AssignedNetworkProbe& probe, std::int32_t position,
                      const AddressResolver& resolver) {
  std::string community = is_set(probe.community) ? *probe.community : std::string(kDefaultCommunity);
  auto target = check_probe_target(probe.ip, snmp_port(probe), resolver);
  if (!target) return down(probe.id, std::string(kInvalidTarget));
  auto reply = snmp_v2c_get(*target, as_bytes(community), position + kV2cRequestIdBase,
                            {kSysDescrOid, kSysUpTimeOid}, kV2cTimeout);
  if (!reply) return down(probe.id, std::move(reply.error().message));
  if (reply->error_status != 0) return warn(probe.id, kV2cErrorStatus, reply->error_status);

  json::Value metrics = json::Value::object();
  add_template_metric(metrics, probe);
  map_snmp_metrics(metrics, reply->varbinds);
  // The template values are extras: a device that does not answer them is still up.
  auto extra = snmp_v2c_get(*target, as_bytes(community), position + kV2cRequestIdBase + 1,
                            probe_template_oids(probe.template_name), kTemplateGetTimeout);
  if (extra && extra->error_status == 0) map_snmp_metrics(metrics, extra->varbinds);
  return up(probe.id, reply->rtt_ms, std::move(metrics));
}

ProbeResult v3_check(const AssignedNetworkProbe& probe, std::int32_t position,
                     const AddressResolver& resolver) {
  std::string user = is_set(probe.v3_user) ? *probe.v3_user : std::string(kDefaultV3User);
  std::optional<std::string> password = is_set(probe.v3_auth) ? probe.v3_auth : std::nullopt;
  auto target = check_probe_target(probe.ip, snmp_port(probe), resolver);
  if (!target) return down(probe.id, std::string(kInvalidTarget));

  Snmpv3Request discovery;
  discovery.msg_id = discovery.request_id = kV3RequestIdBase + kV3RequestIdStride * position;
  auto engine = snmpv3_get(*target, build_snmpv3_message(discovery), discovery.request_id, std::nullopt);
  if (!engine) return down(probe.id, std::move(engine.error().message));

  Snmpv3Request get;
  get.msg_id = get.request_id = discovery.request_id + 1;
  get.user_name = user;
  get.engine_id = engine->engine_id;
  get.engine_boots = engine->engine_boots;
  get.engine_time = engine->engine_time;
  get.auth_password = password;
  get.oids = {kSysDescrOid, kSysUpTimeOid};
  for (auto& oid : probe_template_oids(probe.template_name)) get.oids.push_back(std::move(oid));
  auto reply = snmpv3_get(*target, build_snmpv3_message(get), get.request_id, password);
  if (!reply) return down(probe.id, std::move(reply.error().message));
  if (reply->error_status != 0) return warn(probe.id, kV3ErrorStatus, reply->error_status);

  json::Value metrics = json::Value::object();
  metrics["snmp_version"] = "v3";
  if (!engine->engine_id.empty()) metrics["v3_engine_id"] = hex_encode(engine->engine_id);
  add_template_metric(metrics, probe);
  map_snmp_metrics(metrics, reply->varbinds);
  return up(probe.id, reply->rtt_ms, std::move(metrics));
}

// The PDU of a v2c message: a sequence holding version, community and a Response-PDU.
std::optional<SnmpResponse> read_v2c_response(ByteView datagram) {
  auto message = read_snmp_tlv(datagram);
  if (!message || message->tag != kTagSequence) return std::nullopt;
  auto version = read_snmp_tlv(message->content);
  auto community = version ? read_snmp_tlv(version->rest) : std::nullopt;
  auto pdu = community ? read_snmp_tlv(community->rest) : std::nullopt;
  if (!pdu || pdu->tag != kTagResponse) return std::nullopt;
  return parse_snmp_response(pdu->content);
}

}  // namespace

Result<SnmpGetReply> snmp_v2c_get(const SocketAddress& target, ByteView community,
                                  std::int32_t request_id, const std::vector<Oid>& oids,
                                  std::chrono::nanoseconds timeout) {
  auto socket = UdpExchangeSocket::bind_for(target.address);
  if (!socket) return fail(with_detail(kV2cSocketError, socket.error().message));
  auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  socket->set_send_timeout(timeout_us);
  auto message = build_snmp_v2c_get_request(community, request_id, oids);
  auto start = Clock::now();
  auto deadline = start + timeout;
  if (auto sent = socket->send_to(message, target); !sent) {
    return fail(with_detail(kV2cSendError, sent.error().message));
  }
  std::array<std::uint8_t, kV2cReceiveBuffer> buffer{};
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return fail(std::string(kV2cTimeoutText));
    socket->set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    auto received = socket->receive(buffer);
    if (!received) return fail(with_detail(kV2cReceiveError, received.error().message));
    if (received->source != target.address) continue;
    auto response = read_v2c_response(ByteView(buffer.data(), received->size));
    if (!response || response->request_id != request_id) continue;
    return SnmpGetReply{elapsed_rtt_millis(start), response->request_id, response->error_status,
                        std::move(response->varbinds)};
  }
}

void map_snmp_metrics(json::Value& metrics, const std::vector<SnmpVarbind>& varbinds) {
  for (const auto& binding : varbinds) {
    for (const auto& rule : metric_rules()) {
      if (rule.oid != binding.oid) continue;
      if (auto value = metric_value(rule, binding.value)) metrics[std::string(rule.key)] = std::move(*value);
    }
  }
}

std::vector<Oid> probe_template_oids(const std::optional<std::string>& template_name) {
  std::string name = template_name ? ascii_lowercase(trim(*template_name)) : std::string();
  const auto& table = template_table();
  auto found = std::ranges::find(table, name, &TemplateOids::name);
  return found != table.end() ? found->oids : table.back().oids;
}

std::vector<ProbeResult> run_probe_checks(const std::vector<AssignedNetworkProbe>& probes,
                                          const AddressResolver& resolver) {
  std::vector<ProbeResult> results;
  results.reserve(probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& probe = probes[i];
    // Request-ids are 32-bit; a list that long never fits a pass, but stays defined.
    auto position = static_cast<std::int32_t>(std::min<std::size_t>(i, 100'000'000));
    if (probe.protocol == kProtocolSnmpV3) {
      results.push_back(v3_check(probe, position, resolver));
    } else if (probe.protocol == kProtocolSnmpV2c) {
      results.push_back(v2c_check(probe, position, resolver));
    } else {
      results.push_back(tcp_check(probe, resolver));
    }
  }
  return results;
}

}  // namespace tarvexo::netprobe
