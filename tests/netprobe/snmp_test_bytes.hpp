#pragma once
// Writing SNMP test datagrams by hand: hexadecimal with blanks, joined parts, and
// elements.

#include <initializer_list>
#include <string>
#include <string_view>

#include "netprobe/snmp_codec.hpp"
#include "foundation/encoding.hpp"

namespace tarvexo::netprobe::test {

// "30 0c 06 08 ..." as bytes; blanks are for the reader.
inline Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  return hex_decode(compact).value();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes tlv(std::uint8_t tag, const Bytes& content) { return encode_ber_tlv(tag, content); }

// The MIB-II objects the tests read: sysDescr, sysUpTime and ifNumber.
inline const Oid kSysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};
inline const Oid kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3, 0};
inline const Oid kIfNumber{1, 3, 6, 1, 2, 1, 2, 1, 0};

}  // namespace tarvexo::netprobe::test
