#include "netprobe/snmp_poll.hpp"

#include <algorithm>
#include <array>

#include "netprobe/udp_exchange.hpp"
#include "foundation/text.hpp"

namespace tarvexo::netprobe {
namespace {

const std::array<Oid, 3> kPollOids{Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}, Oid{1, 3, 6, 1, 2, 1, 1, 3, 0},
                                   Oid{1, 3, 6, 1, 2, 1, 2, 1, 0}};

void append_poll_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Unsigned, the first eight bytes at most, no sign extension: what the action reports.
std::uint64_t read_poll_number(ByteView content) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : content.first(std::min<std::size_t>(content.size(), 8))) value = value << 8 | byte;
  return value;
}

// NULs first, then white space: padding NULs inside outer blanks stay.
std::string read_poll_text(ByteView content) {
  std::string decoded = decode_utf8_lossy(content);
  std::string_view text = decoded;
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(truncate_scalars(trim(text), kMaxPollTextScalars));
}

PollVarbind read_poll_value(std::string oid, const BerTlv& value) {
  PollVarbind binding{std::move(oid), PollValueKind::other, 0, {}};
  switch (value.tag) {
    case kTagInteger:
    case kTagCounter32:
    case kTagGauge32:
    case kTagCounter64:
      binding.kind = PollValueKind::integer;
      binding.number = read_poll_number(value.content);
      break;
    case kTagTimeTicks:
      binding.kind = PollValueKind::ticks;
      binding.number = read_poll_number(value.content);
      break;
    case kTagOctetString:
      binding.kind = PollValueKind::text;
      binding.text = read_poll_text(value.content);
      break;
    case kTagOid:
      binding.kind = PollValueKind::oid;
      binding.text = decode_ber_oid(value.content);
      break;
    default:
      break;
  }
  return binding;
}

// The binding list of the PDU: message, then version and community, then a Response
// or Trap PDU, then request-id, error-status and error-index.
std::optional<ByteView> find_poll_binding_list(ByteView datagram) {
  auto message = read_ber_tlv(datagram);
  if (!message || message->tag != kTagSequence || message->content.size() < 2) return std::nullopt;
  auto version = read_ber_tlv(message->content);
  auto community = version ? read_ber_tlv(version->rest) : std::nullopt;
  auto pdu = community ? read_ber_tlv(community->rest) : std::nullopt;
  if (!pdu || (pdu->tag != kTagResponse && pdu->tag != kTagTrap) || pdu->content.size() < 2) {
    return std::nullopt;
  }
  ByteView rest = pdu->content;
  for (int skipped = 0; skipped < 3; ++skipped) {  // request-id, error-status, error-index
    auto element = read_ber_tlv(rest);
    if (!element) return std::nullopt;
    rest = element->rest;
  }
  auto list = read_ber_tlv(rest);
  if (!list || list->tag != kTagSequence) return std::nullopt;
  return list->content;
}

SnmpCheckReply poll_failure(std::optional<std::uint64_t> target_id, std::string host,
                            std::string_view status, std::string error) {
  SnmpCheckReply reply;
  reply.target_id = target_id;
  reply.host = std::move(host);
  reply.status = std::string(status);
  reply.error = std::move(error);
  return reply;
}


}  // namespace

Bytes build_snmp_poll_request(std::string_view community) {
  static constexpr std::array<std::uint8_t, 2> kNull{kTagNull, 0x00};
  static constexpr std::array<std::uint8_t, 1> kZero{0x00};
  static constexpr std::array<std::uint8_t, 1> kVersion{kSnmpVersion2c};
  Bytes bindings;
  for (const Oid& oid : kPollOids) {
    Bytes binding = write_ber_tlv(kTagOid, encode_ber_oid_content(oid));
    append_poll_bytes(binding, kNull);
    append_poll_bytes(bindings, write_ber_tlv(kTagSequence, binding));
  }
  Bytes pdu = write_ber_tlv(kTagInteger, kPollRequestId);
  append_poll_bytes(pdu, write_ber_tlv(kTagInteger, kZero));
  append_poll_bytes(pdu, write_ber_tlv(kTagInteger, kZero));
  append_poll_bytes(pdu, write_ber_tlv(kTagSequence, bindings));
  Bytes message = write_ber_tlv(kTagInteger, kVersion);
  append_poll_bytes(message, write_ber_tlv(kTagOctetString, as_bytes(community)));
  append_poll_bytes(message, write_ber_tlv(kTagGetRequest, pdu));
  return write_ber_tlv(kTagSequence, message);
}

std::optional<std::vector<PollVarbind>> read_snmp_poll_bindings(ByteView datagram) {
  auto list = find_poll_binding_list(datagram);
  if (!list) return std::nullopt;
  std::vector<PollVarbind> bindings;
  for (ByteView rest = *list; bindings.size() < kMaxPollVarbinds && rest.size() >= 2;) {
    auto element = read_ber_tlv(rest);
    if (!element) break;
    rest = element->rest;
    if (element->tag != kTagSequence) continue;
    auto name = read_ber_tlv(element->content);
    if (!name || name->tag != kTagOid) continue;
    auto value = read_ber_tlv(name->rest);
    if (!value) continue;
    bindings.push_back(read_poll_value(decode_ber_oid(name->content), *value));
  }
  return bindings;
}

PolledValues pick_polled_values(const std::vector<PollVarbind>& bindings) {
  PolledValues values;
  for (const auto& binding : bindings) {
    if (binding.oid == kPollSysDescr && binding.kind == PollValueKind::text) {
      values.sys_descr = binding.text;
    } else if (binding.oid == kPollSysUpTime &&
               (binding.kind == PollValueKind::integer || binding.kind == PollValueKind::ticks)) {
      values.uptime_ticks = binding.number;
    } else if (binding.oid == kPollIfNumber && binding.kind == PollValueKind::integer) {
      values.if_count = binding.number;
    }
  }
  return values;
}

std::optional<PolledValues> read_snmp_poll_reply(ByteView datagram) {
  auto bindings = read_snmp_poll_bindings(datagram);
  if (!bindings) return std::nullopt;
  return pick_polled_values(*bindings);
}

SnmpCheckOutcome run_snmp_check_action(std::optional<std::uint64_t> target_id, std::string_view host,
                                       std::uint16_t port, std::string_view community,
                                       const AddressResolver& resolver) {
  std::string host_text(trim(host));
  auto failed = [&](std::string_view status, std::string error) {
    return SnmpCheckOutcome{false, poll_failure(target_id, host_text, status, std::move(error))};
  };

  auto addresses = resolve_probe_host(host_text, port, resolver);
  if (!addresses) return failed(kPollStatusDown, std::string(kPollUnresolved));
  auto usable = std::ranges::find_if_not(*addresses, is_blocked_probe_target);
  if (usable == addresses->end()) return failed(kPollStatusDown, std::string(kPollBlocked));
  SocketAddress device{*usable, port};

  auto socket = UdpExchangeSocket::bind_for(device.address);
  if (!socket) return failed(kPollStatusDown, std::string(kPollSocketFailed));
  socket->set_receive_timeout(kPollReceiveTimeout);
  socket->set_send_timeout(kPollSendTimeout);

  if (auto sent = socket->send_to(build_snmp_poll_request(community), device); !sent) {
    return failed(kPollStatusDown, with_detail(kPollSendFailed, sent.error().message));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::array<std::uint8_t, kPollReceiveBuffer> buffer{};
  std::size_t size = 0;
  for (;;) {
    auto received = socket->receive(buffer);
    if (!received) return failed(kPollStatusDown, with_detail(kPollReceiveFailed, received.error().message));
    if (received->source == device.address) {
      size = received->size;
      break;
    }
    auto left = kPollReceiveTimeout - (std::chrono::steady_clock::now() - t0);
    socket->set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(left));
  }
  auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  auto values = read_snmp_poll_reply(ByteView(buffer.data(), size));
  if (!values) return failed(kPollStatusWarn, std::string(kPollUnreadable));

  SnmpCheckReply reply;
  reply.target_id = target_id;
  reply.host = host_text;
  reply.status = std::string(kPollStatusUp);
  reply.sys_descr = values->sys_descr;
  reply.uptime_ticks = values->uptime_ticks;
  reply.metrics = SnmpPollMetrics{values->if_count, static_cast<std::uint64_t>(std::max<std::int64_t>(rtt.count(), 0))};
  return SnmpCheckOutcome{true, std::move(reply)};
}

SnmpCheckReply snmp_missing_host_reply(std::optional<std::uint64_t> target_id) {
  SnmpCheckReply reply;
  reply.target_id = target_id;
  reply.status = std::string(kPollStatusDown);
  reply.error = std::string(kPollHostMissing);
  return reply;
}

std::string write_snmp_check_reply(const SnmpCheckReply& reply) {
  return json::dump_compact(json::to_json(reply));
}

}  // namespace tarvexo::netprobe
