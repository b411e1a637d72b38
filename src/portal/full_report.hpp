#pragma once
// The full report: the check-in body of the enrolment round and of every full round.
// The quick report's identity and flags plus the status snapshot, the inventory when
// one was collected, security and performance events, and what other modules queued
// for the portal (DLP incidents, metering counts, the peer cache's packages).
//
// It is a generic JSON object, so every object in it goes out with its keys sorted.
// Missing values never stop the build: the status scalars become null, optional keys
// are left out, and so are the lists that are only sent when they hold something.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/metering.hpp"
#include "dlp/dlp_incident.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "inventory/mac_inventory.hpp"
#include "inventory/perf/perf_state.hpp"
#include "inventory/system_status.hpp"
#include "trust/identity.hpp"
#include "portal/report_services.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::portal {

// What the build took out of other modules' queues. The queues do not wait for the
// portal's answer: a caller whose check-in must be retried gives these back with
// `put_back_report_drains`, so that nothing is lost at a failed check-in.
struct ReportDrains {
  std::vector<dlp::DlpIncident> dlp_incidents;
  std::vector<delivery::MeteringDelta> metering_deltas;
};

struct FullReport {
  json::Value body;
  ReportDrains drains;
};

// Builds the report, in an order that fixes its side effects: the peer cache is read,
// then the DLP incidents are drained and the metering counts taken, and last the
// authentication items are added when there is a host key.
FullReport build_full_report(const trust::AgentIdentity& identity, bool heartbeat, AgentMode mode,
                             const inventory::SystemStatus& status,
                             const std::optional<inventory::MacInventory>& inventory,
                             std::span<const detection::SecurityEvent> events, bool canary_active,
                             std::string_view policy_version,
                             const std::optional<inventory::perf::PerfSummary>& perf_summary,
                             std::span<const inventory::perf::PerfEvent> perf_events,
                             const ReportServices& services = agent_report_services());

// Puts drained incidents back at the front of their queue and adds the metering
// counts back to their counters.
void put_back_report_drains(ReportDrains drains, const ReportServices& services);

}  // namespace tarvexo::portal
