#include "collectors/netprobe/probe_upload.hpp"

#include <utility>

namespace tarvexo::collectors::netprobe {

// The probe checks (SNMP v2c, v3 and TCP connect) are not part of this build yet.
// A pass whose checks yield no results sends no request, so a pass ends here.
boost::asio::awaitable<void> upload_probe_results(std::vector<AssignedNetworkProbe> probes,
                                                  SharedHttpClient client,
                                                  std::string portal_base_url,
                                                  std::string enroll_key, std::string device_id,
                                                  std::shared_ptr<const HostKey> host_key) {
  (void)probes;
  (void)client;
  (void)portal_base_url;
  (void)enroll_key;
  (void)device_id;
  (void)host_key;
  co_return;
}

boost::asio::awaitable<void> network_probe_pass_task(std::vector<AssignedNetworkProbe> probes,
                                                     SharedHttpClient client,
                                                     std::string portal_base_url,
                                                     std::string enroll_key, std::string device_id,
                                                     std::shared_ptr<const HostKey> host_key) {
  co_await upload_probe_results(std::move(probes), std::move(client), std::move(portal_base_url),
                                std::move(enroll_key), std::move(device_id), std::move(host_key));
}

}  // namespace tarvexo::collectors::netprobe
