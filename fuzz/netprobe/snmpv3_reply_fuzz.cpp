// Feeds datagrams to the SNMPv3 reply acceptance and its authentication check. The
// key is derived once for a fixed engine ID; a datagram naming that engine is then
// verified against it, so the fuzzer can reach the MAC comparison cheaply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netprobe/snmpv3.hpp"

namespace {

using namespace tarvexo::netprobe;

constexpr std::string_view kPassword = "maplesyrup";

void require_v3(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView datagram(data, size);
  auto reply = read_snmpv3_reply(datagram);
  if (!reply) return 0;
  require_v3(reply->engine_id.data() >= data && reply->engine_id.data() + reply->engine_id.size() <= data + size);
  // Deriving a key hashes a megabyte: only short engine IDs are verified, which is
  // every real one (5 to 32 bytes).
  if (reply->engine_id.size() <= 32) {
    bool verified = verify_snmpv3_reply(datagram, reply->engine_id, kPassword);
    (void)verified;
  }
  require_v3(!verify_snmpv3_reply(datagram, {}, kPassword));
  return 0;
}
