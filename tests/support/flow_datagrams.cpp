#include "support/flow_datagrams.hpp"

#include <arpa/inet.h>

#include <stdexcept>
#include <string>

namespace tarvexo::test {

ByteWriter& ByteWriter::u8(std::uint8_t value) {
  out_.push_back(value);
  return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t value) {
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t value) {
  u16(static_cast<std::uint16_t>(value >> 16));
  return u16(static_cast<std::uint16_t>(value));
}

ByteWriter& ByteWriter::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value >> 32));
  return u32(static_cast<std::uint32_t>(value));
}

ByteWriter& ByteWriter::bytes(std::initializer_list<std::uint8_t> values) {
  out_.insert(out_.end(), values);
  return *this;
}

ByteWriter& ByteWriter::bytes(const std::vector<std::uint8_t>& values) {
  out_.insert(out_.end(), values.begin(), values.end());
  return *this;
}

ByteWriter& ByteWriter::zeros(std::size_t count) {
  out_.insert(out_.end(), count, 0);
  return *this;
}

void ByteWriter::patch_u16(std::size_t offset, std::uint16_t value) {
  out_.at(offset) = static_cast<std::uint8_t>(value >> 8);
  out_.at(offset + 1) = static_cast<std::uint8_t>(value);
}

std::array<std::uint8_t, 4> ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1) {
    throw std::invalid_argument("not an IPv4 address");
  }
  return out;
}

std::array<std::uint8_t, 16> ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) {
    throw std::invalid_argument("not an IPv6 address");
  }
  return out;
}

Datagram netflow_v5(std::uint16_t count, const std::vector<V5Record>& records) {
  ByteWriter w;
  w.u16(5).u16(count).u32(123456).u32(1700000000).u32(42).u32(7).u8(1).u8(2).u16(0);
  for (const auto& r : records) {
    w.bytes({r.src[0], r.src[1], r.src[2], r.src[3]});
    w.bytes({r.dst[0], r.dst[1], r.dst[2], r.dst[3]});
    w.bytes({192, 0, 2, 254});        // next hop
    w.u16(3).u16(4);                  // interfaces
    w.u32(r.packets).u32(r.octets).u32(r.first).u32(r.last);
    w.u16(r.src_port).u16(r.dst_port);
    w.u8(0xee);                       // padding
    w.u8(0x1b);                       // TCP flags
    w.u8(r.proto);
    w.u8(0x10);                       // type of service
    w.u16(64512).u16(64513);          // AS numbers
    w.u8(24).u8(16);                  // masks
    w.u16(0xbeef);                    // padding
  }
  return w.data();
}

std::vector<std::uint8_t> template_record(std::uint16_t template_id,
                                          const std::vector<TemplateField>& fields) {
  ByteWriter w;
  w.u16(template_id).u16(static_cast<std::uint16_t>(fields.size()));
  for (const auto& f : fields) {
    if (f.enterprise_number != 0) {
      w.u16(static_cast<std::uint16_t>(f.element | 0x8000)).u16(f.length).u32(f.enterprise_number);
    } else {
      w.u16(f.element).u16(f.length);
    }
  }
  return w.data();
}

IpfixMessage::IpfixMessage(std::uint32_t domain) {
  writer_.u16(10).u16(0).u32(1700000000).u32(1).u32(domain);
}

IpfixMessage& IpfixMessage::template_set(std::uint16_t template_id,
                                         const std::vector<TemplateField>& fields) {
  return raw_set(2, template_record(template_id, fields));
}

IpfixMessage& IpfixMessage::raw_set(std::uint16_t set_id, const std::vector<std::uint8_t>& content) {
  writer_.u16(set_id).u16(static_cast<std::uint16_t>(content.size() + 4)).bytes(content);
  return *this;
}

Datagram IpfixMessage::finish(std::optional<std::uint16_t> length_override) const {
  ByteWriter copy = writer_;
  copy.patch_u16(2, length_override.value_or(static_cast<std::uint16_t>(copy.size())));
  return copy.data();
}

}  // namespace tarvexo::test
