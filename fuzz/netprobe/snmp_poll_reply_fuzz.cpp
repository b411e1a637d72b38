// Feeds reply datagrams to the snmp_poll reading (message, PDU, bindings and the
// three picked values), as a pure function of the datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netprobe/snmp_poll.hpp"
#include "foundation/text.hpp"

namespace {

using namespace tarvexo::netprobe;

void require_poll(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView datagram(data, size);
  auto bindings = read_snmp_poll_bindings(datagram);
  auto values = read_snmp_poll_reply(datagram);
  require_poll(bindings.has_value() == values.has_value());
  if (!bindings) return 0;
  require_poll(bindings->size() <= kMaxPollVarbinds);
  for (const auto& binding : *bindings) {
    require_poll(tarvexo::is_valid_utf8(binding.text));
    if (binding.kind == PollValueKind::text) require_poll(tarvexo::count_scalars(binding.text) <= kMaxPollTextScalars);
  }
  require_poll(*values == pick_polled_values(*bindings));
  return 0;
}
