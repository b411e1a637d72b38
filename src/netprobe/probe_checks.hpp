#pragma once
// The checks of a probe pass: an SNMPv2c GET, an SNMPv3 GET with USM authentication,
// or a TCP connect for any other protocol, each yielding one result with named
// metrics read from the device. Everything blocks, one exchange at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "netprobe/assigned_probe.hpp"
#include "netprobe/probe_target.hpp"
#include "netprobe/snmp_codec.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::netprobe {

inline constexpr std::string_view kProtocolSnmpV2c = "snmp_v2c";
inline constexpr std::string_view kProtocolSnmpV3 = "snmp_v3";
inline constexpr std::string_view kDefaultCommunity = "public";

inline constexpr std::string_view kStatusUp = "up";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusDown = "down";

inline constexpr auto kTcpConnectTimeout = std::chrono::seconds(2);
inline constexpr auto kV2cTimeout = std::chrono::seconds(2);
inline constexpr auto kTemplateGetTimeout = std::chrono::milliseconds(1200);
inline constexpr std::size_t kV2cReceiveBuffer = 2048;
inline constexpr std::int32_t kV2cRequestIdBase = 100;
inline constexpr std::int32_t kV3RequestIdBase = 1000;
inline constexpr std::int32_t kV3RequestIdStride = 10;
inline constexpr std::size_t kSysDescMaxChars = 120;
inline constexpr std::size_t kSysNameMaxChars = 80;

inline constexpr std::string_view kInvalidTarget = "Geçersiz IP adresi";
inline constexpr std::string_view kTcpConnectError = "TCP bağlantı hatası: {}";
inline constexpr std::string_view kV2cSocketError = "UDP soket hatası: {}";
inline constexpr std::string_view kV2cSendError = "SNMP gönderim hatası: {}";
inline constexpr std::string_view kV2cTimeoutText = "SNMP zaman aşımı";
inline constexpr std::string_view kV2cReceiveError = "SNMP zaman aşımı: {}";
inline constexpr std::string_view kV2cErrorStatus = "SNMP hata kodu: {}";
inline constexpr std::string_view kV3ErrorStatus = "SNMPv3 hata kodu: {}";

struct ProbeResult {
  std::uint64_t id = 0;
  std::string status;
  std::optional<std::uint32_t> latency_ms;  // only with "up"
  std::optional<json::Value> metrics;       // an object with at least one key
  std::optional<std::string> error;

  // Absent fields are left out; the generic writer sorts the keys.
  static constexpr auto json_fields() {
    using R = ProbeResult;
    return std::tuple{json::required("id", &R::id), json::required("status", &R::status),
                      json::omit_absent("latency_ms", &R::latency_ms),
                      json::omit_absent("metrics", &R::metrics),
                      json::omit_absent("error", &R::error)};
  }
  bool operator==(const ProbeResult&) const = default;
};

struct SnmpGetReply {
  std::uint32_t rtt_ms = 0;
  std::int64_t request_id = 0;
  std::int64_t error_status = 0;
  std::vector<SnmpVarbind> varbinds;
};

// One result per assignment, in order; a failure stays in its own result.
std::vector<ProbeResult> run_probe_checks(const std::vector<AssignedNetworkProbe>& probes,
                                          const AddressResolver& resolver = platform::resolve_with_system);

// One GET: the first reply from the target's address that is a Response-PDU with the
// request-id sent, or the error text once the time-out has passed.
Result<SnmpGetReply> snmp_v2c_get(const SocketAddress& target, ByteView community,
                                  std::int32_t request_id, const std::vector<Oid>& oids,
                                  std::chrono::nanoseconds timeout);

// Adds the named values of the bindings the key table knows; a later binding for the
// same key wins.
void map_snmp_metrics(json::Value& metrics, const std::vector<SnmpVarbind>& varbinds);

// The extra OIDs of a device template (trimmed, ASCII case ignored); the generic list
// for any other name and for none.
std::vector<Oid> probe_template_oids(const std::optional<std::string>& template_name);

}  // namespace tarvexo::netprobe
