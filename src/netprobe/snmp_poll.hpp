#pragma once
// The snmp_poll action's body: one SNMPv2c GET of sysDescr, sysUpTime and ifNumber
// from one device, answered as a JSON document. Its arguments are already read from
// the task payload by the action executor.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "netprobe/probe_target.hpp"
#include "netprobe/snmp_codec.hpp"
#include "foundation/json.hpp"

namespace tarvexo::netprobe {

inline constexpr std::uint16_t kPollDefaultPort = 161;
inline constexpr std::string_view kPollDefaultCommunity = "public";
// Fixed: a device's answer is matched by its source address alone.
inline constexpr std::array<std::uint8_t, 2> kPollRequestId{0x54, 0x41};
inline constexpr auto kPollReceiveTimeout = std::chrono::seconds(3);
inline constexpr auto kPollSendTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kPollReceiveBuffer = 4096;
inline constexpr std::size_t kMaxPollVarbinds = 64;
inline constexpr std::size_t kMaxPollTextScalars = 220;

inline constexpr std::string_view kPollSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view kPollSysUpTime = "1.3.6.1.2.1.1.3.0";
inline constexpr std::string_view kPollIfNumber = "1.3.6.1.2.1.2.1.0";

inline constexpr std::string_view kPollStatusUp = "up";
inline constexpr std::string_view kPollStatusDown = "down";
inline constexpr std::string_view kPollStatusWarn = "warn";

inline constexpr std::string_view kPollHostMissing = "SNMP hedef adresi eksik.";
inline constexpr std::string_view kPollUnresolved = "SNMP hedef host çözümlenemedi.";
inline constexpr std::string_view kPollBlocked = "SNMP hedef IP bulunamadı veya engellendi.";
inline constexpr std::string_view kPollSocketFailed = "SNMP UDP soketi açılamadı.";
inline constexpr std::string_view kPollSendFailed = "SNMP paketi gönderilemedi: {}";
inline constexpr std::string_view kPollReceiveFailed = "SNMP zaman aşımı/hatası: {}";
inline constexpr std::string_view kPollUnreadable = "SNMP yanıtı ayrıştırılamadı.";

enum class PollValueKind { integer, text, oid, ticks, other };

struct PollVarbind {
  std::string oid;  // dotted decimal
  PollValueKind kind = PollValueKind::other;
  std::uint64_t number = 0;  // integer and ticks
  std::string text;          // text and oid
  bool operator==(const PollVarbind&) const = default;
};

// The three values the action reports, a later binding replacing an earlier one.
struct PolledValues {
  std::optional<std::string> sys_descr;
  std::optional<std::uint64_t> uptime_ticks;
  std::optional<std::uint64_t> if_count;
  bool operator==(const PolledValues&) const = default;
};

struct SnmpPollMetrics {
  std::optional<std::uint64_t> if_count;
  std::uint64_t rtt_ms = 0;

  static constexpr auto json_fields() {
    using M = SnmpPollMetrics;
    return std::tuple{json::optional("if_count", &M::if_count), json::required("rtt_ms", &M::rtt_ms)};
  }
};

// Failure replies hold target_id, host (not when it was missing), status and error;
// the success reply holds every field but error, its values null when not sent.
struct SnmpCheckReply {
  std::optional<std::uint64_t> target_id;
  std::optional<std::string> host;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::optional<std::string>> sys_descr;
  std::optional<std::optional<std::uint64_t>> uptime_ticks;
  std::optional<SnmpPollMetrics> metrics;

  static constexpr auto json_fields() {
    using R = SnmpCheckReply;
    return std::tuple{json::optional("target_id", &R::target_id),
                      json::omit_absent("host", &R::host),
                      json::required("status", &R::status),
                      json::omit_absent("error", &R::error),
                      json::omit_absent("sys_descr", &R::sys_descr),
                      json::omit_absent("uptime_ticks", &R::uptime_ticks),
                      json::omit_absent("metrics", &R::metrics)};
  }
};

struct SnmpCheckOutcome {
  bool ok = false;
  SnmpCheckReply reply;
};

// The GetRequest as sent: every element written by `write_ber_tlv`.
Bytes build_snmp_poll_request(std::string_view community);

// The bindings of a reply datagram (at most 64), or nothing when the message, the
// PDU or the binding list cannot be read.
std::optional<std::vector<PollVarbind>> read_snmp_poll_bindings(ByteView datagram);
PolledValues pick_polled_values(const std::vector<PollVarbind>& bindings);
// Both in one: what a reply datagram gives the action.
std::optional<PolledValues> read_snmp_poll_reply(ByteView datagram);

// Queries the device once. Blocks at most about five seconds plus resolver time.
SnmpCheckOutcome run_snmp_check_action(std::optional<std::uint64_t> target_id, std::string_view host,
                                       std::uint16_t port, std::string_view community,
                                       const AddressResolver& resolver = platform::resolve_with_system);

// The answer when the payload names no usable host; no traffic is made for it.
SnmpCheckReply snmp_missing_host_reply(std::optional<std::uint64_t> target_id);

// Compact JSON with the keys of every object sorted.
std::string write_snmp_check_reply(const SnmpCheckReply& reply);

}  // namespace tarvexo::netprobe
