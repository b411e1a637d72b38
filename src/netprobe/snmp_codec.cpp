#include "netprobe/snmp_codec.hpp"

#include <array>

#include "foundation/text.hpp"

namespace tarvexo::netprobe {
namespace {

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::optional<BerTlv> read_tlv_with_limit(ByteView bytes, std::size_t max_length_bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::size_t length = bytes[1];
  std::size_t header = 2;
  if (length >= 0x80) {
    std::size_t count = length & 0x7F;
    if (count == 0 || count > max_length_bytes) return std::nullopt;
    header += count;
    if (bytes.size() < header) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
  }
  if (bytes.size() - header < length) return std::nullopt;
  return BerTlv{bytes[0], bytes.subspan(header, length), bytes.subspan(header + length)};
}

// Unsigned big-endian counters: 1 to 8 bytes, or 9 whose first is 0x00.
std::optional<std::int64_t> read_snmp_counter(ByteView content) {
  if (content.size() == 9 && content[0] == 0x00) content = content.subspan(1);
  if (content.empty() || content.size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t byte : content) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

std::optional<SnmpValue> read_snmp_value(const BerTlv& element) {
  switch (element.tag) {
    case kTagInteger:
      if (auto n = read_ber_signed(element.content)) return SnmpValue{*n};
      return std::nullopt;
    case kTagOctetString:
      return SnmpValue{std::string(trim(decode_utf8_lossy(element.content)))};
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
      if (auto n = read_snmp_counter(element.content)) return SnmpValue{*n};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Skipping a binding is not refusing the response: nothing means skip, a refusal is
// reported through `refused`.
std::optional<SnmpVarbind> read_snmp_binding(ByteView content, bool& refused) {
  if (content.size() < 2) {
    refused = true;
    return std::nullopt;
  }
  auto name = read_snmp_tlv(content);
  if (!name) {
    refused = true;
    return std::nullopt;
  }
  if (name->tag != kTagOid || name->content.empty()) return std::nullopt;
  auto value = read_snmp_tlv(name->rest);
  if (!value) return std::nullopt;
  auto oid = decode_oid_arcs(name->content);
  auto read = read_snmp_value(*value);
  if (!oid || !read) return std::nullopt;
  return SnmpVarbind{std::move(*oid), std::move(*read)};
}

}  // namespace

Bytes encode_ber_length(std::size_t length) {
  if (length < 0x80) return Bytes{static_cast<std::uint8_t>(length)};
  Bytes digits;
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
  }
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes encode_ber_tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  append(out, encode_ber_length(content.size()));
  append(out, content);
  return out;
}

Bytes encode_ber_oid(std::span<const std::uint32_t> arcs) {
  return encode_ber_tlv(kTagOid, encode_ber_oid_content(arcs));
}

Bytes encode_ber_oid_content(std::span<const std::uint32_t> arcs) {
  Bytes content;
  if (arcs.size() >= 2) {
    content.push_back(static_cast<std::uint8_t>(40 * arcs[0] + arcs[1]));
    for (std::uint32_t arc : arcs.subspan(2)) {
      std::array<std::uint8_t, 5> groups{};
      std::size_t count = 0;
      do {
        groups[count++] = static_cast<std::uint8_t>(arc & 0x7F);
        arc >>= 7;
      } while (arc != 0);
      while (count > 0) {
        --count;
        content.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0x00)));
      }
    }
  }
  return content;
}

Bytes encode_ber_integer(std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  Bytes bytes{static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
              static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  std::size_t start = 0;
  while (start + 1 < bytes.size()) {
    bool next_top = (bytes[start + 1] & 0x80) != 0;
    if ((bytes[start] == 0x00 && !next_top) || (bytes[start] == 0xFF && next_top)) {
      ++start;
    } else {
      break;
    }
  }
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

Bytes write_ber_tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
  append(out, content);
  return out;
}

Bytes encode_get_request_pdu(std::int32_t request_id, std::span<const Oid> oids) {
  static constexpr std::array<std::uint8_t, 2> kNull{kTagNull, 0x00};
  static constexpr std::array<std::uint8_t, 1> kZero{0x00};
  Bytes bindings;
  for (const Oid& oid : oids) {
    Bytes binding = encode_ber_oid(oid);
    append(binding, kNull);
    append(bindings, encode_ber_tlv(kTagSequence, binding));
  }
  Bytes pdu = encode_ber_tlv(kTagInteger, encode_ber_integer(request_id));
  append(pdu, encode_ber_tlv(kTagInteger, kZero));
  append(pdu, encode_ber_tlv(kTagInteger, kZero));
  append(pdu, encode_ber_tlv(kTagSequence, bindings));
  return encode_ber_tlv(kTagGetRequest, pdu);
}

Bytes build_snmp_v2c_get_request(ByteView community, std::int32_t request_id,
                                 std::span<const Oid> oids) {
  static constexpr std::array<std::uint8_t, 1> kVersion{kSnmpVersion2c};
  Bytes message = encode_ber_tlv(kTagInteger, kVersion);
  append(message, encode_ber_tlv(kTagOctetString, community));
  append(message, encode_get_request_pdu(request_id, oids));
  return encode_ber_tlv(kTagSequence, message);
}

std::optional<BerTlv> read_snmp_tlv(ByteView bytes) {
  return read_tlv_with_limit(bytes, kProbeReaderMaxLengthBytes);
}

std::optional<BerTlv> read_ber_tlv(ByteView bytes) {
  return read_tlv_with_limit(bytes, kPollReaderMaxLengthBytes);
}

std::optional<std::int64_t> read_ber_signed(ByteView content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  std::uint64_t value = (content[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::uint8_t byte : content) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

std::optional<Oid> decode_oid_arcs(ByteView content) {
  if (content.empty()) return std::nullopt;
  Oid arcs{content[0] / 40u, content[0] % 40u};
  std::uint32_t arc = 0;
  for (std::uint8_t byte : content.subspan(1)) {
    arc = arc << 7 | (byte & 0x7Fu);
    if ((byte & 0x80) == 0) {
      arcs.push_back(arc);
      arc = 0;
    }
  }
  return arcs;
}

std::string decode_ber_oid(ByteView content) {
  auto arcs = decode_oid_arcs(content);
  if (!arcs) return {};
  std::string text;
  for (std::uint32_t arc : *arcs) {
    if (!text.empty()) text += '.';
    text += std::to_string(arc);
  }
  return text;
}

std::optional<SnmpResponse> parse_snmp_response(ByteView pdu_content) {
  auto request_id = read_snmp_tlv(pdu_content);
  if (!request_id || request_id->tag != kTagInteger) return std::nullopt;
  auto request_value = read_ber_signed(request_id->content);
  auto error_status = read_snmp_tlv(request_id->rest);
  if (!request_value || !error_status || error_status->tag != kTagInteger) return std::nullopt;
  auto status_value = read_ber_signed(error_status->content);
  auto error_index = read_snmp_tlv(error_status->rest);
  if (!status_value || !error_index) return std::nullopt;
  auto list = read_snmp_tlv(error_index->rest);
  if (!list || list->tag != kTagSequence) return std::nullopt;

  SnmpResponse response{*request_value, *status_value, {}};
  for (ByteView rest = list->content; !rest.empty();) {
    auto element = read_snmp_tlv(rest);
    if (!element) return std::nullopt;
    rest = element->rest;
    if (element->tag != kTagSequence) continue;
    bool refused = false;
    auto binding = read_snmp_binding(element->content, refused);
    if (refused) return std::nullopt;
    if (binding) response.varbinds.push_back(std::move(*binding));
  }
  return response;
}

}  // namespace tarvexo::netprobe
