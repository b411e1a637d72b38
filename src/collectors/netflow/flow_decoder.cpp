#include "collectors/netflow/flow_decoder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tarvexo::collectors::netflow {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Big-endian unsigned number of any length; a field longer than 8 bytes gives its
// first 8.
std::uint64_t read_unsigned(Bytes field) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : field.first(std::min<std::size_t>(field.size(), 8))) {
    value = value << 8 | byte;
  }
  return value;
}

// Room for `count` more flows. A list that many datagrams are decoded into grows by
// doubling, not by the few flows of each datagram or data set.
void make_room(std::vector<FlowRecord>& out, std::size_t count) {
  if (out.capacity() - out.size() >= count) return;
  out.reserve(std::max(out.size() + count, 2 * out.capacity()));
}

// ---------------------------------------------------------------------------
// NetFlow v5

constexpr std::size_t kV5HeaderBytes = 24;
constexpr std::size_t kV5RecordBytes = 48;

struct V5Offsets {
  static constexpr std::size_t src_ip = 0;
  static constexpr std::size_t dst_ip = 4;
  static constexpr std::size_t packets = 16;
  static constexpr std::size_t bytes = 20;
  static constexpr std::size_t first = 24;
  static constexpr std::size_t last = 28;
  static constexpr std::size_t src_port = 32;
  static constexpr std::size_t dst_port = 34;
  static constexpr std::size_t proto = 38;
};

void read_v5_record(const std::uint8_t* r, FlowRecord& flow) {
  flow.src_ip = FlowAddress::ipv4(std::span<const std::uint8_t, 4>(r + V5Offsets::src_ip, 4));
  flow.dst_ip = FlowAddress::ipv4(std::span<const std::uint8_t, 4>(r + V5Offsets::dst_ip, 4));
  flow.packets = read_u32(r + V5Offsets::packets);
  flow.bytes = read_u32(r + V5Offsets::bytes);
  std::uint32_t first = read_u32(r + V5Offsets::first);
  std::uint32_t last = read_u32(r + V5Offsets::last);
  flow.duration_ms = last >= first ? last - first : 0;
  flow.src_port = read_u16(r + V5Offsets::src_port);
  flow.dst_port = read_u16(r + V5Offsets::dst_port);
  flow.proto = r[V5Offsets::proto];
}

// ---------------------------------------------------------------------------
// IPFIX

constexpr std::size_t kIpfixHeaderBytes = 16;
constexpr std::size_t kSetHeaderBytes = 4;
constexpr std::size_t kMinTemplateSetBytes = 8;
constexpr std::uint16_t kTemplateSetId = 2;
constexpr std::uint16_t kFirstDataSetId = 256;
constexpr std::uint16_t kEnterpriseBit = 0x8000;
constexpr std::uint8_t kDefaultIpfixProto = 6;  // TCP, when the template names no protocol

// What a field of a data record sets. Only the elements below are read; every other
// element, and every enterprise-specific one, is skipped over.
enum class FieldEffect : std::uint8_t {
  none, bytes, packets, proto, src_port, dst_port, src_ipv4, dst_ipv4, src_ipv6, dst_ipv6
};

struct ElementRule {
  std::uint16_t element;
  std::uint16_t min_length;
  std::uint16_t max_length;
  FieldEffect effect;
};

constexpr std::uint16_t kAnyLength = 65535;

constexpr std::array<ElementRule, 9> kElementRules = {{
    {1, 0, kAnyLength, FieldEffect::bytes},       // octetDeltaCount
    {2, 0, kAnyLength, FieldEffect::packets},     // packetDeltaCount
    {4, 1, kAnyLength, FieldEffect::proto},       // protocolIdentifier
    {7, 2, kAnyLength, FieldEffect::src_port},    // sourceTransportPort
    {11, 2, kAnyLength, FieldEffect::dst_port},   // destinationTransportPort
    {8, 4, 4, FieldEffect::src_ipv4},             // sourceIPv4Address
    {12, 4, 4, FieldEffect::dst_ipv4},            // destinationIPv4Address
    {27, 16, 16, FieldEffect::src_ipv6},          // sourceIPv6Address
    {28, 16, 16, FieldEffect::dst_ipv6},          // destinationIPv6Address
}};

FieldEffect effect_of(const IpfixTemplateField& field) {
  if (field.enterprise) return FieldEffect::none;
  for (const auto& rule : kElementRules) {
    if (rule.element == field.element) {
      bool fits = field.length >= rule.min_length && field.length <= rule.max_length;
      return fits ? rule.effect : FieldEffect::none;
    }
  }
  return FieldEffect::none;
}

// A record under construction: the addresses are kept as places in the record and
// copied once, so a template that repeats an address element costs nothing extra.
struct PendingAddress {
  const std::uint8_t* bytes = nullptr;
  bool v6 = false;
};

FlowAddress address_at(const PendingAddress& address) {
  if (address.v6) return FlowAddress::ipv6(std::span<const std::uint8_t, 16>(address.bytes, 16));
  return FlowAddress::ipv4(std::span<const std::uint8_t, 4>(address.bytes, 4));
}

void apply_field(FieldEffect effect, Bytes value, FlowRecord& flow, PendingAddress& src,
                 PendingAddress& dst) {
  switch (effect) {
    case FieldEffect::none: break;
    case FieldEffect::bytes: flow.bytes = read_unsigned(value); break;
    case FieldEffect::packets: flow.packets = read_unsigned(value); break;
    case FieldEffect::proto: flow.proto = value[0]; break;
    case FieldEffect::src_port: flow.src_port = read_u16(value.data()); break;
    case FieldEffect::dst_port: flow.dst_port = read_u16(value.data()); break;
    case FieldEffect::src_ipv4: src = {value.data(), false}; break;
    case FieldEffect::dst_ipv4: dst = {value.data(), false}; break;
    case FieldEffect::src_ipv6: src = {value.data(), true}; break;
    case FieldEffect::dst_ipv6: dst = {value.data(), true}; break;
  }
}

// `effects` holds one entry per template field. False when the record lacks an
// address; `flow` is a new one.
bool read_data_record(Bytes record, const IpfixTemplate& tmpl, std::span<const FieldEffect> effects,
                      FlowRecord& flow) {
  flow.proto = kDefaultIpfixProto;
  PendingAddress src;
  PendingAddress dst;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tmpl.fields.size(); ++i) {
    std::size_t length = tmpl.fields[i].length;
    apply_field(effects[i], record.subspan(offset, length), flow, src, dst);
    offset += length;
  }
  if (src.bytes == nullptr || dst.bytes == nullptr) return false;
  flow.src_ip = address_at(src);
  flow.dst_ip = address_at(dst);
  return true;
}

// Worked out once per data set rather than once per record.
std::vector<FieldEffect> effects_of(const IpfixTemplate& tmpl) {
  std::vector<FieldEffect> effects;
  effects.reserve(tmpl.fields.size());
  for (const auto& field : tmpl.fields) effects.push_back(effect_of(field));
  return effects;
}

void read_data_set(Bytes content, const IpfixTemplateKeyView& key, const IpfixTemplateCache& cache,
                   std::vector<FlowRecord>& out) {
  const IpfixTemplate* tmpl = find_ipfix_template(cache, key);
  if (tmpl == nullptr || tmpl->variable_length) return;
  std::uint64_t record_length = tmpl->record_length;
  if (record_length == 0 || record_length > content.size()) return;
  std::vector<FieldEffect> effects = effects_of(*tmpl);
  std::size_t records = content.size() / record_length;
  make_room(out, records);
  for (std::size_t i = 0; i < records; ++i) {
    // Read in its place in the list, and taken off again when it is dropped.
    if (!read_data_record(content.subspan(i * record_length, record_length), *tmpl, effects, out.emplace_back())) {
      out.pop_back();
    }
  }
}

// Reads one template record at the start of `rest`. Gives the bytes it used, or
// nothing when the set holds no further template (end of data, a withdrawal, an ID
// below 256, or a field specifier cut short).
std::optional<std::size_t> read_template_record(Bytes rest, std::string_view exporter,
                                                std::uint32_t domain, IpfixTemplateCache& cache) {
  if (rest.size() < 4) return std::nullopt;
  std::uint16_t template_id = read_u16(rest.data());
  std::uint16_t field_count = read_u16(rest.data() + 2);
  if (template_id < kFirstDataSetId || field_count == 0) return std::nullopt;
  std::size_t offset = 4;
  std::vector<IpfixTemplateField> fields;
  fields.reserve(std::min<std::size_t>(field_count, (rest.size() - offset) / 4));
  for (std::uint16_t i = 0; i < field_count; ++i) {
    if (rest.size() - offset < 4) return std::nullopt;
    std::uint16_t raw_element = read_u16(rest.data() + offset);
    std::uint16_t length = read_u16(rest.data() + offset + 2);
    offset += 4;
    bool enterprise = (raw_element & kEnterpriseBit) != 0;
    if (enterprise) {
      if (rest.size() - offset < 4) return std::nullopt;
      offset += 4;
    }
    fields.push_back({static_cast<std::uint16_t>(raw_element & ~kEnterpriseBit), length, enterprise});
  }
  admit_ipfix_template(cache, {exporter, domain, template_id}, std::move(fields));
  return offset;
}

void read_template_set(Bytes content, std::string_view exporter, std::uint32_t domain,
                       IpfixTemplateCache& cache) {
  if (content.size() + kSetHeaderBytes < kMinTemplateSetBytes) return;
  std::size_t offset = 0;
  while (auto used = read_template_record(content.subspan(offset), exporter, domain, cache)) {
    offset += *used;
  }
}

}  // namespace

void decode_flow_datagram(std::span<const std::uint8_t> datagram, std::string_view exporter,
                          IpfixTemplateCache& cache, std::vector<FlowRecord>& out) {
  datagram = datagram.first(std::min(datagram.size(), kMaxDatagramBytes));
  if (datagram.size() < 4) return;
  switch (read_u16(datagram.data())) {
    case kNetflowV5Version: return decode_netflow_v5(datagram, out);
    case kIpfixVersion: return decode_ipfix_message(datagram, exporter, cache, out);
    default: return;
  }
}

void decode_netflow_v5(std::span<const std::uint8_t> datagram, std::vector<FlowRecord>& out) {
  if (datagram.size() < kV5HeaderBytes) return;
  std::size_t announced = std::min<std::size_t>(read_u16(datagram.data() + 2), kMaxNetflowV5Records);
  std::size_t present = (datagram.size() - kV5HeaderBytes) / kV5RecordBytes;
  std::size_t count = std::min(announced, present);
  make_room(out, count);
  for (std::size_t i = 0; i < count; ++i) {
    read_v5_record(datagram.data() + kV5HeaderBytes + i * kV5RecordBytes, out.emplace_back());
  }
}

void decode_ipfix_message(std::span<const std::uint8_t> datagram, std::string_view exporter,
                          IpfixTemplateCache& cache, std::vector<FlowRecord>& out) {
  if (datagram.size() < kIpfixHeaderBytes) return;
  std::size_t usable = std::min<std::size_t>(datagram.size(), read_u16(datagram.data() + 2));
  if (usable < kIpfixHeaderBytes) return;
  Bytes message = datagram.first(usable);
  std::uint32_t domain = read_u32(message.data() + 12);

  std::size_t offset = kIpfixHeaderBytes;
  while (message.size() - offset >= kSetHeaderBytes) {
    std::uint16_t set_id = read_u16(message.data() + offset);
    std::uint16_t set_length = read_u16(message.data() + offset + 2);
    if (set_length < kSetHeaderBytes || set_length > message.size() - offset) break;
    Bytes content = message.subspan(offset + kSetHeaderBytes, set_length - kSetHeaderBytes);
    if (set_id == kTemplateSetId) {
      read_template_set(content, exporter, domain, cache);
    } else if (set_id >= kFirstDataSetId) {
      read_data_set(content, {exporter, domain, set_id}, cache, out);
    }
    offset += set_length;
  }
}

std::vector<FlowRecord> decode_flow_datagram(std::span<const std::uint8_t> datagram,
                                             std::string_view exporter, IpfixTemplateCache& cache) {
  std::vector<FlowRecord> flows;
  decode_flow_datagram(datagram, exporter, cache, flows);
  return flows;
}

}  // namespace tarvexo::collectors::netflow
