#pragma once
// One decoded flow as it is forwarded to the ingest, and the text form of the
// addresses it carries.

#include <cstdint>
#include <string>
#include <tuple>

#include "collectors/address_text.hpp"
#include "foundation/json.hpp"

namespace tarvexo::collectors::netflow {

struct FlowRecord {
  std::string src_ip;
  std::string dst_ip;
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
