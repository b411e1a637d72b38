#pragma once
// SNMPv3 as a command generator with the User-based Security Model: the request
// messages, one exchange with a device, and HMAC-SHA-256-192 authentication with keys
// from the pass phrase (RFC 3414 password-to-key and localisation over SHA-256, as
// RFC 7860 has it). No privacy: nothing is ever encrypted.
//
// The exchange takes the first reply from the device's address whose request-id
// matches; request-ids are fixed by the caller and there is no time-window check, so
// a host that can spoof the device's address could answer in its place.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netprobe/probe_target.hpp"
#include "netprobe/snmp_codec.hpp"
#include "netprobe/udp_exchange.hpp"
#include "foundation/result.hpp"

namespace tarvexo::netprobe {

inline constexpr std::uint8_t kSnmpVersion3 = 3;
inline constexpr std::uint8_t kUsmSecurityModel = 3;
inline constexpr std::uint8_t kFlagsAuthReportable = 0x05;
inline constexpr std::uint8_t kFlagsReportable = 0x04;
inline constexpr std::size_t kAuthParametersSize = 24;
// One megabyte of repeated pass phrase goes into the key (RFC 3414 A.2).
inline constexpr std::size_t kPasswordExpansionBytes = 1'048'576;
inline constexpr std::string_view kDefaultV3User = "tarvexo";
inline constexpr auto kSnmpv3Timeout = std::chrono::seconds(2);
inline constexpr std::size_t kSnmpv3ReceiveBuffer = 2048;

inline constexpr std::string_view kV3SocketError = "UDP soket hatası: {}";
inline constexpr std::string_view kV3SendError = "SNMPv3 gönderim hatası: {}";
inline constexpr std::string_view kV3Timeout = "SNMPv3 zaman aşımı";
inline constexpr std::string_view kV3ReceiveError = "SNMPv3 zaman aşımı: {}";
inline constexpr std::string_view kV3AuthFailed = "SNMPv3 HMAC-SHA-256-192 yanıt doğrulaması başarısız";

struct Snmpv3Request {
  std::int32_t msg_id = 0;
  std::int32_t request_id = 0;  // the probes pass the msgID again
  std::string user_name;
  Bytes engine_id;
  std::int64_t engine_boots = 0;
  std::int64_t engine_time = 0;
  // Authenticates the request when set, not empty, and the engine ID is known.
  std::optional<std::string> auth_password;
  std::vector<Oid> oids;  // may be empty (discovery)
};

// What an accepted reply holds, read from the datagram.
struct Snmpv3ReplyView {
  ByteView engine_id;
  std::int64_t engine_boots = 0;
  std::int64_t engine_time = 0;
  SnmpResponse response;
};

struct SnmpV3Reply {
  std::uint32_t rtt_ms = 0;
  Bytes engine_id;
  std::vector<SnmpVarbind> varbinds;
  std::int64_t request_id = 0;
  std::int64_t error_status = 0;
  std::int64_t engine_boots = 0;
  std::int64_t engine_time = 0;
};

enum class SnmpAuthDigest { sha256, sha1 };

Bytes build_snmpv3_message(const Snmpv3Request& request);

// Localized key: digest(Ku ‖ engine ID ‖ Ku), Ku the digest of 1 MiB of the repeated
// pass phrase. SHA-256 for the agent; SHA-1 exists to check against RFC 3414.
Bytes snmp_password_to_key(std::string_view password, ByteView engine_id,
                           SnmpAuthDigest digest = SnmpAuthDigest::sha256);

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// A plain-text SNMPv3 Response or Report: version 3, readable security parameters
// with an engine ID, and a PDU that `parse_snmp_response` accepts. Nothing for any
// other datagram (encrypted ones included).
std::optional<Snmpv3ReplyView> read_snmpv3_reply(ByteView datagram);

// Whether the reply carries the authentication flag and a MAC that matches the key of
// the pass phrase and engine ID. Compares in constant time.
bool verify_snmpv3_reply(ByteView datagram, ByteView engine_id, std::string_view password);

// Sends the message and waits at most two seconds for the reply with the request-id.
// With a non-empty pass phrase the first such reply must authenticate.
Result<SnmpV3Reply> snmpv3_get(const SocketAddress& target, ByteView message,
                               std::int64_t expected_request_id,
                               const std::optional<std::string>& auth_password);

}  // namespace tarvexo::netprobe
