// Feeds exporter datagrams to the flow decoder. The template cache lives across
// inputs, as it does in the collector, so templates learned from one input meet the
// data sets, withdrawals and evictions of later ones. The first byte picks one of a
// few exporters so that the per-exporter and overall cache limits are both reached.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "collectors/netflow/flow_decoder.hpp"

namespace {

using namespace tarvexo::collectors::netflow;

constexpr std::array<std::string_view, 12> kExporters = {
    "192.0.2.1", "192.0.2.2",   "192.0.2.3",   "192.0.2.4",      "192.0.2.5",      "192.0.2.6",
    "192.0.2.7", "192.0.2.8",   "192.0.2.9",   "2001:db8::1",    "2001:db8::2",    "::ffff:192.0.2.1"};

void require(bool condition) {
  if (!condition) std::abort();
}

void check_cache(const IpfixTemplateCache& cache, std::string_view exporter) {
  require(cache.templates.size() <= kMaxTemplates);
  std::size_t of_exporter = 0;
  for (const auto& [key, tmpl] : cache.templates) {
    require(key.template_id >= 256);
    require(!tmpl.fields.empty());
    if (key.exporter == exporter) ++of_exporter;
  }
  require(of_exporter <= kMaxTemplatesPerExporter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static IpfixTemplateCache cache;
  if (size == 0) return 0;
  std::string_view exporter = kExporters[data[0] % kExporters.size()];
  std::span<const std::uint8_t> datagram(data + 1, size - 1);

  auto flows = decode_flow_datagram(datagram, exporter, cache);

  if (datagram.size() >= 2 && datagram[0] == 0 && datagram[1] == kNetflowV5Version) {
    require(flows.size() <= kMaxNetflowV5Records);
  }
  for (const auto& flow : flows) {
    for (const FlowAddress& address : {flow.src_ip, flow.dst_ip}) {
      require(!address.empty());
      // The text fits its room and reads back as the same address.
      const std::string text = address.text();
      require(text.size() <= tarvexo::collectors::kMaxAddressTextChars);
      require(FlowAddress::from_text(text) == address);
    }
  }
  // Each IPFIX record takes at least one byte of the datagram.
  require(flows.size() <= datagram.size());
  check_cache(cache, exporter);
  return 0;
}
