#pragma once
// What the check-in reports read from outside the session: the machine settings, the
// system's names, the peer cache and the queues of other modules. The defaults are
// the agent's own; tests hand in their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/metering.hpp"
#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_service.hpp"

namespace tarvexo::portal {

struct ReportServices {
  std::function<std::optional<std::string>(std::string_view)> read_machine_setting;
  std::function<std::string()> host_name;
  std::function<std::string()> os_name;
  std::function<std::optional<std::uint16_t>()> read_peer_cache_port;
  std::function<std::vector<std::string>(const std::filesystem::path&)> list_cached_packages;
  // The incidents of the session's DLP service, and their way back when a report was
  // not taken. Empty outside a session: a report built there carries none.
  std::function<std::vector<dlp::DlpIncident>()> drain_dlp_incidents;
  std::function<void(std::vector<dlp::DlpIncident>)> requeue_dlp_incidents;
  std::function<std::vector<delivery::MeteringDelta>()> take_metering_deltas;
};

// The machine's own, without DLP incidents.
const ReportServices& agent_report_services();
// The same, with the incidents of the session's DLP service.
ReportServices agent_report_services(std::shared_ptr<dlp::DlpService> dlp);

// Whether the machine setting holds exactly "1"; anything else, an absent or
// unreadable file included, is false.
bool machine_flag_set(const ReportServices& services, std::string_view key);

}  // namespace tarvexo::portal
