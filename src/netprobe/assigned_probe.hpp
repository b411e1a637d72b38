#pragma once
// One network probe assignment from the portal, as it arrives in the agent policy,
// in the check-in reply and in the poll_network_probes payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::netprobe {

inline constexpr std::uint16_t kDefaultProbePort = 161;

struct AssignedNetworkProbe {
  std::uint64_t id = 0;
  std::string ip;
  std::uint16_t port = kDefaultProbePort;
  std::string protocol;
  // Settings from the portal; the pass phrases and the community are never logged.
  std::optional<std::string> community;
  std::optional<std::string> template_name;
  std::optional<std::string> v3_user;
  std::optional<std::string> v3_auth;
  std::optional<std::string> v3_priv;

  // An element written as an array is refused wherever assignments are read.
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using P = AssignedNetworkProbe;
    return std::tuple{json::required("id", &P::id),
                      json::required("ip", &P::ip),
                      json::optional("port", &P::port),
                      json::required("protocol", &P::protocol),
                      json::optional("community", &P::community),
                      json::optional("template", &P::template_name),
                      json::optional("v3_user", &P::v3_user),
                      json::optional("v3_auth", &P::v3_auth),
                      json::optional("v3_priv", &P::v3_priv)};
  }
  bool operator==(const AssignedNetworkProbe&) const = default;
};

// The reply's `network_probes` text: a JSON array of assignments; one bad element
// refuses the whole list.
Result<std::vector<AssignedNetworkProbe>> deserialize_assigned_network_probe(std::string_view text);

// The `probes` value of a poll_network_probes payload (null when it is missing).
Result<std::vector<AssignedNetworkProbe>> read_assigned_probes(const json::Value& value);

std::vector<AssignedNetworkProbe> clone_assigned_probe_list(
    const std::vector<AssignedNetworkProbe>& probes);

}  // namespace tarvexo::netprobe
