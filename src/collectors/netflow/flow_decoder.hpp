#pragma once
// Turns one datagram from a flow exporter (NetFlow v5 or IPFIX) into flows. Anything
// else, and anything malformed, yields nothing; the flows found before damage are
// kept. The decoder never reads outside the datagram and never fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "collectors/netflow/flow_record.hpp"
#include "collectors/netflow/ipfix_template_cache.hpp"

namespace tarvexo::collectors::netflow {

// The collector's receive buffer; bytes beyond it are never looked at.
inline constexpr std::size_t kMaxDatagramBytes = 8192;
inline constexpr std::size_t kMaxNetflowV5Records = 30;

inline constexpr std::uint16_t kNetflowV5Version = 5;
inline constexpr std::uint16_t kIpfixVersion = 10;

// `exporter` is the sender's address text; it keys the IPFIX templates, which this
// call may learn, replace or evict. The flows are appended to `out`, so that a
// collector can decode every datagram into the same list.
void decode_flow_datagram(std::span<const std::uint8_t> datagram, std::string_view exporter,
                          IpfixTemplateCache& cache, std::vector<FlowRecord>& out);
void decode_netflow_v5(std::span<const std::uint8_t> datagram, std::vector<FlowRecord>& out);
void decode_ipfix_message(std::span<const std::uint8_t> datagram, std::string_view exporter,
                          IpfixTemplateCache& cache, std::vector<FlowRecord>& out);

// The same, into a list of its own.
std::vector<FlowRecord> decode_flow_datagram(std::span<const std::uint8_t> datagram,
                                             std::string_view exporter, IpfixTemplateCache& cache);

}  // namespace tarvexo::collectors::netflow
