// Feeds PDU contents to the probes' Response parser, and the same bytes to both
// element readers: nothing may read outside the input, and what is kept must agree
// with the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netprobe/snmp_codec.hpp"

namespace {

using namespace tarvexo::netprobe;

void require_response(bool condition) {
  if (!condition) std::abort();
}

void check_element(const std::optional<BerTlv>& element, ByteView input) {
  if (!element) return;
  require_response(element->content.data() >= input.data());
  require_response(element->rest.data() + element->rest.size() == input.data() + input.size());
  require_response(element->content.data() + element->content.size() == element->rest.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  check_element(read_snmp_tlv(input), input);
  check_element(read_ber_tlv(input), input);
  if (auto response = parse_snmp_response(input)) {
    // Every kept binding took at least its SEQUENCE, name and value headers.
    require_response(response->varbinds.size() * 6 <= size);
    for (const auto& binding : response->varbinds) require_response(binding.oid.size() >= 2);
  }
  return 0;
}
