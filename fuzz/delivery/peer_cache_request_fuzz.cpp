// The request head a LAN peer sends to the package cache: any bytes, decided without
// a crash, and a package answer only for a well-formed hash.
#include <cstdint>
#include <string_view>

#include "delivery/peercache/peer_cache_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::delivery::peercache;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const PeerCacheDecision decision = decide_peer_cache_request(bytes, "0123456789abcdef");
  if (decision.answer == PeerCacheAnswer::package && decision.package_name.size() != 64) __builtin_trap();
  return 0;
}
