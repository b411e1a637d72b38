#pragma once
// The subset of BER the agent's SNMP client writes and reads, and the SNMPv2c
// GetRequest built from it.
//
// There are two element readers with different limits: the probe reader
// (`read_snmp_tlv`, up to four length bytes) behind `parse_snmp_response`, and the
// poll reader (`read_ber_tlv`, up to three) behind the snmp_poll action. Both refuse
// the indefinite form and check every length against the bytes present. Elements are
// views into the caller's buffer; bad input only ever yields nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "foundation/encoding.hpp"

namespace tarvexo::netprobe {

using ByteView = std::span<const std::uint8_t>;
using Oid = std::vector<std::uint32_t>;

inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagCounter32 = 0x41;
inline constexpr std::uint8_t kTagGauge32 = 0x42;
inline constexpr std::uint8_t kTagTimeTicks = 0x43;
inline constexpr std::uint8_t kTagCounter64 = 0x46;
inline constexpr std::uint8_t kTagGetRequest = 0xA0;
inline constexpr std::uint8_t kTagResponse = 0xA2;
inline constexpr std::uint8_t kTagTrap = 0xA7;
inline constexpr std::uint8_t kTagReport = 0xA8;

// Length bytes each reader accepts after the 0x80 + n byte.
inline constexpr std::size_t kProbeReaderMaxLengthBytes = 4;
inline constexpr std::size_t kPollReaderMaxLengthBytes = 3;

// The SNMPv2c version number as it travels.
inline constexpr std::uint8_t kSnmpVersion2c = 0x01;

struct BerTlv {
  std::uint8_t tag = 0;
  ByteView content;
  ByteView rest;  // the bytes after the element
};

// An integer (counters and TimeTicks included, kept in the same signed slot) or a text.
using SnmpValue = std::variant<std::int64_t, std::string>;

struct SnmpVarbind {
  Oid oid;
  SnmpValue value;
  bool operator==(const SnmpVarbind&) const = default;
};

struct SnmpResponse {
  std::int64_t request_id = 0;
  std::int64_t error_status = 0;
  std::vector<SnmpVarbind> varbinds;  // wire order; several with one name all kept
  bool operator==(const SnmpResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Writing

// Definite form, as few length bytes as the length needs.
Bytes encode_ber_length(std::size_t length);
Bytes encode_ber_tlv(std::uint8_t tag, ByteView content);
// A whole OBJECT IDENTIFIER element; fewer than two arcs give empty content.
Bytes encode_ber_oid(std::span<const std::uint32_t> arcs);
// Its content alone, for writers that wrap it themselves.
Bytes encode_ber_oid_content(std::span<const std::uint32_t> arcs);
// The shortest two's-complement content of the value.
Bytes encode_ber_integer(std::int32_t value);
// The poll side's writer: never more than two length bytes (the low 16 bits of a
// longer length), as no larger message fits one datagram.
Bytes write_ber_tlv(std::uint8_t tag, ByteView content);

// A GetRequest-PDU element: request-id, error-status 0, error-index 0 and the
// bindings; shared by the SNMPv2c and SNMPv3 requests.
Bytes encode_get_request_pdu(std::int32_t request_id, std::span<const Oid> oids);

// The SNMPv2c GetRequest of the probes: the community, the request-id and one
// (OID, NULL) binding per name in the order given.
Bytes build_snmp_v2c_get_request(ByteView community, std::int32_t request_id,
                                 std::span<const Oid> oids);

// ---------------------------------------------------------------------------
// Reading

std::optional<BerTlv> read_snmp_tlv(ByteView bytes);
std::optional<BerTlv> read_ber_tlv(ByteView bytes);

// Big-endian two's complement of 1 to 8 content bytes, sign-extended; else nothing.
std::optional<std::int64_t> read_ber_signed(ByteView content);

// Both read a first byte b as the arcs b / 40 and b % 40; arcs wrap at 32 bits and a
// last group left open is dropped.
std::optional<Oid> decode_oid_arcs(ByteView content);
std::string decode_ber_oid(ByteView content);

// The content of a Response or Report PDU (the caller has checked the tag).
std::optional<SnmpResponse> parse_snmp_response(ByteView pdu_content);

}  // namespace tarvexo::netprobe
