#include "netprobe/assigned_probe.hpp"

namespace tarvexo::netprobe {

Result<std::vector<AssignedNetworkProbe>> deserialize_assigned_network_probe(
    std::string_view text) {
  return json::parse_as<std::vector<AssignedNetworkProbe>>(text);
}

Result<std::vector<AssignedNetworkProbe>> read_assigned_probes(const json::Value& value) {
  return json::read<std::vector<AssignedNetworkProbe>>(value);
}

std::vector<AssignedNetworkProbe> clone_assigned_probe_list(
    const std::vector<AssignedNetworkProbe>& probes) {
  return probes;
}

}  // namespace tarvexo::netprobe
