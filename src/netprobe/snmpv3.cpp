#include "netprobe/snmpv3.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "netprobe/udp_exchange.hpp"
#include "foundation/crypto.hpp"

namespace tarvexo::netprobe {
namespace {

void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// RFC 3414 allows 0 to 2^31 - 1; larger values are written from their low 32 bits
// as an unsigned number would be.
Bytes encode_usm_counter(std::int64_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  Bytes bytes{static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
              static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ++start;
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

Bytes build_snmpv3_with_auth_parameters(const Snmpv3Request& request, std::uint8_t flags,
                                        ByteView auth_parameters) {
  static constexpr std::array<std::uint8_t, 3> kMsgMaxSize{0x00, 0xFF, 0xE3};
  static constexpr std::array<std::uint8_t, 1> kVersion{kSnmpVersion3};
  static constexpr std::array<std::uint8_t, 1> kSecurityModel{kUsmSecurityModel};
  const std::array<std::uint8_t, 1> flag_bytes{flags};

  Bytes global = encode_ber_tlv(kTagInteger, encode_ber_integer(request.msg_id));
  append_bytes(global, encode_ber_tlv(kTagInteger, kMsgMaxSize));
  append_bytes(global, encode_ber_tlv(kTagOctetString, flag_bytes));
  append_bytes(global, encode_ber_tlv(kTagInteger, kSecurityModel));

  Bytes usm = encode_ber_tlv(kTagOctetString, request.engine_id);
  append_bytes(usm, encode_ber_tlv(kTagInteger, encode_usm_counter(request.engine_boots)));
  append_bytes(usm, encode_ber_tlv(kTagInteger, encode_usm_counter(request.engine_time)));
  append_bytes(usm, encode_ber_tlv(kTagOctetString, as_bytes(request.user_name)));
  append_bytes(usm, encode_ber_tlv(kTagOctetString, auth_parameters));
  append_bytes(usm, encode_ber_tlv(kTagOctetString, {}));

  Bytes scoped = encode_ber_tlv(kTagOctetString, request.engine_id);
  append_bytes(scoped, encode_ber_tlv(kTagOctetString, {}));
  append_bytes(scoped, encode_get_request_pdu(request.request_id, request.oids));

  Bytes message = encode_ber_tlv(kTagInteger, kVersion);
  append_bytes(message, encode_ber_tlv(kTagSequence, global));
  append_bytes(message, encode_ber_tlv(kTagOctetString, encode_ber_tlv(kTagSequence, usm)));
  append_bytes(message, encode_ber_tlv(kTagSequence, scoped));
  return encode_ber_tlv(kTagSequence, message);
}

// The MAC field of an authenticated reply: where it lies in the datagram, or nothing
// when the structure or the flags say the reply is not authenticated.
std::optional<ByteView> find_auth_parameters(ByteView datagram) {
  auto message = read_snmp_tlv(datagram);
  if (!message || message->tag != kTagSequence || message->content.size() < 2) return std::nullopt;
  auto version = read_snmp_tlv(message->content);
  if (!version) return std::nullopt;
  auto global = read_snmp_tlv(version->rest);
  if (!global || global->tag != kTagSequence || global->content.size() < 2) return std::nullopt;
  auto msg_id = read_snmp_tlv(global->content);
  auto max_size = msg_id ? read_snmp_tlv(msg_id->rest) : std::nullopt;
  auto flags = max_size ? read_snmp_tlv(max_size->rest) : std::nullopt;
  if (!flags || flags->tag != kTagOctetString || flags->content.empty()) return std::nullopt;
  if ((flags->content[0] & 0x01) == 0) return std::nullopt;

  auto security = read_snmp_tlv(global->rest);
  if (!security || security->tag != kTagOctetString) return std::nullopt;
  auto usm = read_snmp_tlv(security->content);
  if (!usm || usm->tag != kTagSequence) return std::nullopt;
  ByteView rest = usm->content;
  for (int skipped = 0; skipped < 4; ++skipped) {  // engine ID, boots, time, user name
    auto element = read_snmp_tlv(rest);
    if (!element) return std::nullopt;
    rest = element->rest;
  }
  auto mac = read_snmp_tlv(rest);
  if (!mac || mac->tag != kTagOctetString || mac->content.size() != kAuthParametersSize) return std::nullopt;
  return mac->content;
}

std::int64_t read_usm_counter(const BerTlv& element) {
  if (element.tag != kTagInteger) return 0;
  return read_ber_signed(element.content).value_or(0);
}


}  // namespace

Bytes build_snmpv3_message(const Snmpv3Request& request) {
  bool authenticate = request.auth_password && !request.auth_password->empty() && !request.engine_id.empty();
  if (!authenticate) return build_snmpv3_with_auth_parameters(request, kFlagsReportable, {});

  const std::array<std::uint8_t, kAuthParametersSize> zeros{};
  Bytes unsigned_message = build_snmpv3_with_auth_parameters(request, kFlagsAuthReportable, zeros);
  Bytes key = snmp_password_to_key(*request.auth_password, request.engine_id);
  auto mac = hmac_sha256(key, unsigned_message);
  secure_wipe(key);
  // The MAC has the zeros' length, so the signed message keeps the same layout.
  return build_snmpv3_with_auth_parameters(request, kFlagsAuthReportable,
                                           ByteView(mac.data(), kAuthParametersSize));
}

Bytes snmp_password_to_key(std::string_view password, ByteView engine_id, SnmpAuthDigest digest) {
  const EVP_MD* md = digest == SnmpAuthDigest::sha256 ? EVP_sha256() : EVP_sha1();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> ku{};
  unsigned int ku_size = 0;
  std::array<std::uint8_t, 64> block{};
  EVP_DigestInit_ex(context.get(), md, nullptr);
  std::size_t index = 0;
  for (std::size_t fed = 0; !password.empty() && fed < kPasswordExpansionBytes; fed += block.size()) {
    for (auto& byte : block) {
      byte = static_cast<std::uint8_t>(password[index]);
      index = index + 1 == password.size() ? 0 : index + 1;
    }
    EVP_DigestUpdate(context.get(), block.data(), block.size());
  }
  EVP_DigestFinal_ex(context.get(), ku.data(), &ku_size);

  Bytes key(EVP_MD_get_size(md));
  unsigned int key_size = 0;
  EVP_DigestInit_ex(context.get(), md, nullptr);
  EVP_DigestUpdate(context.get(), ku.data(), ku_size);
  EVP_DigestUpdate(context.get(), engine_id.data(), engine_id.size());
  EVP_DigestUpdate(context.get(), ku.data(), ku_size);
  EVP_DigestFinal_ex(context.get(), key.data(), &key_size);
  secure_wipe(ku);
  secure_wipe(block);
  return key;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &size);
  return mac;
}

std::optional<Snmpv3ReplyView> read_snmpv3_reply(ByteView datagram) {
  auto message = read_snmp_tlv(datagram);
  if (!message || message->tag != kTagSequence || message->content.size() < 2) return std::nullopt;
  auto version = read_snmp_tlv(message->content);
  if (!version || version->tag != kTagInteger || read_ber_signed(version->content) != kSnmpVersion3) {
    return std::nullopt;
  }
  auto global = read_snmp_tlv(version->rest);
  if (!global) return std::nullopt;
  auto security = read_snmp_tlv(global->rest);
  if (!security || security->tag != kTagOctetString) return std::nullopt;
  auto usm = read_snmp_tlv(security->content);
  if (!usm || usm->tag != kTagSequence) return std::nullopt;
  auto engine_id = read_snmp_tlv(usm->content);
  if (!engine_id || engine_id->tag != kTagOctetString) return std::nullopt;
  auto boots = read_snmp_tlv(engine_id->rest);
  auto time = boots ? read_snmp_tlv(boots->rest) : std::nullopt;
  if (!time) return std::nullopt;

  auto scoped = read_snmp_tlv(security->rest);
  if (!scoped || scoped->tag != kTagSequence) return std::nullopt;
  auto context_engine = read_snmp_tlv(scoped->content);
  auto context_name = context_engine ? read_snmp_tlv(context_engine->rest) : std::nullopt;
  auto pdu = context_name ? read_snmp_tlv(context_name->rest) : std::nullopt;
  if (!pdu || (pdu->tag != kTagResponse && pdu->tag != kTagReport)) return std::nullopt;
  auto response = parse_snmp_response(pdu->content);
  if (!response) return std::nullopt;
  return Snmpv3ReplyView{engine_id->content, read_usm_counter(*boots), read_usm_counter(*time),
                         std::move(*response)};
}

bool verify_snmpv3_reply(ByteView datagram, ByteView engine_id, std::string_view password) {
  if (engine_id.empty() || password.empty()) return false;
  auto received = find_auth_parameters(datagram);
  if (!received) return false;
  Bytes copy(datagram.begin(), datagram.end());
  auto offset = static_cast<std::size_t>(received->data() - datagram.data());
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(offset), kAuthParametersSize, std::uint8_t{0});
  Bytes key = snmp_password_to_key(password, engine_id);
  auto mac = hmac_sha256(key, copy);
  secure_wipe(key);
  return CRYPTO_memcmp(mac.data(), received->data(), kAuthParametersSize) == 0;
}

Result<SnmpV3Reply> snmpv3_get(const SocketAddress& target, ByteView message,
                               std::int64_t expected_request_id,
                               const std::optional<std::string>& auth_password) {
  auto socket = UdpExchangeSocket::bind_for(target.address);
  if (!socket) return fail(with_detail(kV3SocketError, socket.error().message));
  socket->set_send_timeout(kSnmpv3Timeout);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kSnmpv3Timeout;
  if (auto sent = socket->send_to(message, target); !sent) {
    return fail(with_detail(kV3SendError, sent.error().message));
  }

  std::array<std::uint8_t, kSnmpv3ReceiveBuffer> buffer{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string(kV3Timeout));
    socket->set_receive_timeout(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    auto received = socket->receive(buffer);
    if (!received) return fail(with_detail(kV3ReceiveError, received.error().message));
    if (received->source != target.address) continue;
    ByteView datagram(buffer.data(), received->size);
    auto reply = read_snmpv3_reply(datagram);
    if (!reply || reply->response.request_id != expected_request_id) continue;
    if (auth_password && !auth_password->empty() &&
        !verify_snmpv3_reply(datagram, reply->engine_id, *auth_password)) {
      return fail(std::string(kV3AuthFailed));
    }
    return SnmpV3Reply{elapsed_rtt_millis(start),
                       Bytes(reply->engine_id.begin(), reply->engine_id.end()),
                       std::move(reply->response.varbinds),
                       reply->response.request_id,
                       reply->response.error_status,
                       reply->engine_boots,
                       reply->engine_time};
  }
}

}  // namespace tarvexo::netprobe
