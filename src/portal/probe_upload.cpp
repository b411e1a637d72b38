#include "portal/probe_upload.hpp"

#include <utility>

#include "foundation/runtime.hpp"
#include "trust/signed_request.hpp"

namespace tarvexo::portal {

std::string probe_result_url(std::string_view portal_base_url) {
  while (portal_base_url.ends_with('/')) portal_base_url.remove_suffix(1);
  return std::string(portal_base_url) + std::string(kProbeResultPath);
}

json::Value probe_upload_body(const std::vector<netprobe::ProbeResult>& results, std::string_view enroll_key,
                              std::string_view device_id) {
  json::Value probes = json::Value::array();
  for (const auto& result : results) probes.push_back(json::to_json(result));
  return json::Value{{"device_id", device_id}, {"key", enroll_key}, {"probes", std::move(probes)}};
}

boost::asio::awaitable<bool> upload_probe_results(std::vector<netprobe::AssignedNetworkProbe> probes,
                                                  SharedHttpClient client,
                                                  std::string portal_base_url,
                                                  std::string enroll_key, std::string device_id,
                                                  std::shared_ptr<const HostKey> host_key) {
  if (probes.empty()) co_return false;
  auto results = co_await run_blocking([probes = std::move(probes)] { return netprobe::run_probe_checks(probes); });
  if (!results || results->empty()) co_return false;

  trust::SignedPost post{probe_upload_body(*results, enroll_key, device_id), std::move(client),
                          probe_result_url(portal_base_url), std::move(enroll_key),
                          std::move(device_id), std::move(host_key)};
  auto response = co_await trust::build_signed_post(std::move(post));
  co_return response && is_success_status(response->status);
}

boost::asio::awaitable<void> network_probe_pass_task(std::vector<netprobe::AssignedNetworkProbe> probes,
                                                     SharedHttpClient client,
                                                     std::string portal_base_url,
                                                     std::string enroll_key, std::string device_id,
                                                     std::shared_ptr<const HostKey> host_key) {
  // The periodic pass has nobody to tell: its outcome is dropped, as is its upload's.
  co_await upload_probe_results(std::move(probes), std::move(client), std::move(portal_base_url),
                                std::move(enroll_key), std::move(device_id), std::move(host_key));
}

}  // namespace tarvexo::portal
