#pragma once
// One decoded flow as it is forwarded to the ingest, and the text form of the
// addresses it carries.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "collectors/address_text.hpp"
#include "foundation/json.hpp"

namespace tarvexo::collectors::netflow {

// A flow's address as the exporter sent it: the bytes of an IPv4 or an IPv6 address,
// in network order. Its text, the dotted quad or the RFC 5952 form, is written where
// the flow is written (a post's body), straight from the bytes; so decoding a flow
// formats nothing, and no address text can hold anything a JSON string must escape.
struct FlowAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 0;  // 4 or 16; 0 while unset

  static FlowAddress ipv4(std::span<const std::uint8_t, 4> address) { return of(address); }
  static FlowAddress ipv6(std::span<const std::uint8_t, 16> address) { return of(address); }
  // An address in either text form (a scope is refused); nothing for other text.
  static std::optional<FlowAddress> from_text(std::string_view text);

  bool empty() const { return length == 0; }
  // Needs kAddressTextRoom bytes at `at`; gives the end of the text.
  char* write_text(char* at) const {
    if (length == 4) return write_ipv4_text(at, std::span<const std::uint8_t, 4>(bytes.data(), 4));
    return length == 16 ? write_ipv6_text(at, bytes) : at;
  }
  std::string text() const;

  auto operator<=>(const FlowAddress&) const = default;

 private:
  template <std::size_t N>
  static FlowAddress of(std::span<const std::uint8_t, N> address) {
    FlowAddress out;
    std::memcpy(out.bytes.data(), address.data(), N);
    out.length = static_cast<std::uint8_t>(N);
    return out;
  }
};

struct FlowRecord {
  FlowAddress src_ip;
  FlowAddress dst_ip;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t proto = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint32_t duration_ms = 0;

  bool operator==(const FlowRecord&) const = default;

  // The ingest expects the keys in alphabetical order.
  static constexpr auto json_fields() {
    return std::tuple{json::required("bytes", &FlowRecord::bytes),
                      json::required("dst_ip", &FlowRecord::dst_ip),
                      json::required("dst_port", &FlowRecord::dst_port),
                      json::required("duration_ms", &FlowRecord::duration_ms),
                      json::required("packets", &FlowRecord::packets),
                      json::required("proto", &FlowRecord::proto),
                      json::required("src_ip", &FlowRecord::src_ip),
                      json::required("src_port", &FlowRecord::src_port)};
  }
};

// The address texts a flow carries; shared with the syslog collector.
using collectors::address_text;
using collectors::ipv4_text;
using collectors::ipv6_text;

}  // namespace tarvexo::collectors::netflow

namespace tarvexo::json {

// An address travels as its text.
template <>
struct Codec<collectors::netflow::FlowAddress> {
  static Result<collectors::netflow::FlowAddress> read(const Value& v) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    auto address = collectors::netflow::FlowAddress::from_text(v.get_ref<const std::string&>());
    if (!address) return fail("invalid value: " + v.dump() + " is no IP address");
    return *address;
  }
  template <class J>
  static J write(const collectors::netflow::FlowAddress& address) {
    return J(address.text());
  }
};

}  // namespace tarvexo::json
