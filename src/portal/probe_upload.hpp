#pragma once
// One probe pass: the checks of a list of assignments, then one signed upload of their
// results to "{portal}/api/v1/probe/network". Nothing is retried or kept: a pass whose
// upload fails is simply lost, and the next one reports afresh.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "netprobe/assigned_probe.hpp"
#include "netprobe/probe_checks.hpp"
#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"

namespace tarvexo::portal {

inline constexpr std::string_view kProbeResultPath = "/api/v1/probe/network";

// "{base}/api/v1/probe/network", every trailing "/" of the base removed.
std::string probe_result_url(std::string_view portal_base_url);

// `key`, `device_id` and `probes` (each result with its absent fields left out); the
// signing adds the host key's items.
json::Value probe_upload_body(const std::vector<netprobe::ProbeResult>& results, std::string_view enroll_key,
                              std::string_view device_id);

// Runs one pass and waits for its upload. Whether the portal answered 2xx: the task
// that asked for the pass says so; the periodic passes ignore it. An empty list does
// nothing and reports false.
boost::asio::awaitable<bool> upload_probe_results(std::vector<netprobe::AssignedNetworkProbe> probes,
                                                  SharedHttpClient client,
                                                  std::string portal_base_url,
                                                  std::string enroll_key, std::string device_id,
                                                  std::shared_ptr<const HostKey> host_key);

// The background form the check-in loop spawns detached: one pass, then it ends.
boost::asio::awaitable<void> network_probe_pass_task(std::vector<netprobe::AssignedNetworkProbe> probes,
                                                     SharedHttpClient client,
                                                     std::string portal_base_url,
                                                     std::string enroll_key, std::string device_id,
                                                     std::shared_ptr<const HostKey> host_key);

}  // namespace tarvexo::portal
