#pragma once
// One probe pass: the checks of a list of assignments, then one signed upload of their
// results to "{portal}/api/v1/probe/network". The caller never learns whether the
// upload reached the portal.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collectors/netprobe/assigned_probe.hpp"
#include "foundation/host_key.hpp"
#include "foundation/http_client.hpp"

namespace tarvexo::collectors::netprobe {

inline constexpr std::string_view kProbeResultPath = "/api/v1/probe/network";

// Runs one pass and waits for its upload. An empty list does nothing.
boost::asio::awaitable<void> upload_probe_results(std::vector<AssignedNetworkProbe> probes,
                                                  SharedHttpClient client,
                                                  std::string portal_base_url,
                                                  std::string enroll_key, std::string device_id,
                                                  std::shared_ptr<const HostKey> host_key);

// The background form the check-in loop spawns detached: one pass, then it ends.
boost::asio::awaitable<void> network_probe_pass_task(std::vector<AssignedNetworkProbe> probes,
                                                     SharedHttpClient client,
                                                     std::string portal_base_url,
                                                     std::string enroll_key, std::string device_id,
                                                     std::shared_ptr<const HostKey> host_key);

}  // namespace tarvexo::collectors::netprobe
