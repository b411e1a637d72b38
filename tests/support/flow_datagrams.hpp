#pragma once
// Builders of NetFlow v5 and IPFIX datagrams for the decoder and collector tests.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "collectors/netflow/flow_record.hpp"

namespace tarvexo::test {

// An address of a flow, from its text (which must be a valid address).
inline collectors::netflow::FlowAddress ip(std::string_view text) {
  return collectors::netflow::FlowAddress::from_text(text).value();
}

using Datagram = std::vector<std::uint8_t>;

// Big-endian writer.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t value);
  ByteWriter& u16(std::uint16_t value);
  ByteWriter& u32(std::uint32_t value);
  ByteWriter& u64(std::uint64_t value);
  ByteWriter& bytes(std::initializer_list<std::uint8_t> values);
  ByteWriter& bytes(const std::vector<std::uint8_t>& values);
  ByteWriter& zeros(std::size_t count);
  // Overwrites two bytes already written (lengths known only at the end).
  void patch_u16(std::size_t offset, std::uint16_t value);
  std::size_t size() const { return out_.size(); }
  const Datagram& data() const { return out_; }

 private:
  Datagram out_;
};

std::array<std::uint8_t, 4> ipv4(std::string_view text);
std::array<std::uint8_t, 16> ipv6(std::string_view text);

struct V5Record {
  std::array<std::uint8_t, 4> src = {10, 0, 0, 1};
  std::array<std::uint8_t, 4> dst = {10, 0, 0, 2};
  std::uint32_t packets = 1;
  std::uint32_t octets = 64;
  std::uint32_t first = 1000;
  std::uint32_t last = 1500;
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 443;
  std::uint8_t proto = 6;
};

// A v5 datagram announcing `count` and carrying `records` (48 bytes each). The
// fields the decoder does not read are filled with noise.
Datagram netflow_v5(std::uint16_t count, const std::vector<V5Record>& records);
inline Datagram netflow_v5(const std::vector<V5Record>& records) {
  return netflow_v5(static_cast<std::uint16_t>(records.size()), records);
}

struct TemplateField {
  std::uint16_t element;
  std::uint16_t length;
  std::uint32_t enterprise_number = 0;  // non-zero: the enterprise bit is set
};

// Writes one IPFIX message: `sets` are appended with their headers, and the message
// length is filled in unless `length_override` is given.
class IpfixMessage {
 public:
  explicit IpfixMessage(std::uint32_t domain = 0);
  IpfixMessage& template_set(std::uint16_t template_id, const std::vector<TemplateField>& fields);
  // A set with the given ID and raw content (its header is added).
  IpfixMessage& raw_set(std::uint16_t set_id, const std::vector<std::uint8_t>& content);
  Datagram finish(std::optional<std::uint16_t> length_override = std::nullopt) const;

 private:
  ByteWriter writer_;
};

// The template content of one record for `template_set`/`raw_set`.
std::vector<std::uint8_t> template_record(std::uint16_t template_id,
                                          const std::vector<TemplateField>& fields);

}  // namespace tarvexo::test
