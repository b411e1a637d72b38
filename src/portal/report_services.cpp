#include "portal/report_services.hpp"

#include "delivery/peercache/package_store.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "host/host_name.hpp"
#include "host/machine_settings.hpp"
#include "portal/system_names.hpp"

namespace tarvexo::portal {

const ReportServices& agent_report_services() {
  static const ReportServices services{
      .read_machine_setting = [](std::string_view key) { return read_machine_setting(key); },
      .host_name = [] { return read_kernel_host_name(HostNameBytes::lossy); },
      .os_name = read_os_name,
      .read_peer_cache_port = delivery::peercache::read_peer_cache_port,
      .list_cached_packages = delivery::peercache::list_cached_packages,
      .drain_dlp_incidents = {},
      .requeue_dlp_incidents = {},
      .take_metering_deltas = delivery::take_metering_deltas,
  };
  return services;
}

ReportServices agent_report_services(std::shared_ptr<dlp::DlpService> dlp) {
  ReportServices services = agent_report_services();
  services.drain_dlp_incidents = [dlp] { return dlp::drain_dlp_incidents(*dlp->incidents); };
  services.requeue_dlp_incidents = [dlp](std::vector<dlp::DlpIncident> incidents) {
    dlp::requeue_dlp_incidents(*dlp->incidents, std::move(incidents));
  };
  return services;
}

bool machine_flag_set(const ReportServices& services, std::string_view key) {
  return services.read_machine_setting(key) == "1";
}

}  // namespace tarvexo::portal
