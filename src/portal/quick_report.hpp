#pragma once
// The quick report: the check-in body between full reports. Identity, mode and state
// flags, and whatever events and performance data the round has; a generic JSON
// object, so its keys go out sorted (the request signing adds its items to it).

#include <optional>
#include <span>
#include <string_view>

#include "foundation/agent_mode.hpp"
#include "foundation/json.hpp"
#include "inventory/perf/perf_state.hpp"
#include "trust/identity.hpp"
#include "portal/report_services.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::portal {

using QuickReport = json::Value;

// The items every report carries, the full report included: "key", "device_id",
// "agent_mode", "isolated", "tamper_protected", "canary_active", and when there is
// something to say "policy_version", "machine_uid", "security_events", "perf_events"
// and "perf_summary". The two flags are read from the machine settings, once each.
void put_common_report_items(json::Value& report, const trust::AgentIdentity& identity, AgentMode mode,
                             bool canary_active, std::string_view policy_version,
                             std::span<const detection::SecurityEvent> events,
                             std::span<const inventory::perf::PerfEvent> perf_events,
                             const std::optional<inventory::perf::PerfSummary>& perf_summary,
                             const ReportServices& services);

// "heartbeat" is always true; "policy_version" only when not empty, the event lists
// only when not empty, "perf_summary" and "machine_uid" only when there is one.
QuickReport build_quick_report(const trust::AgentIdentity& identity, AgentMode mode, bool canary_active,
                               std::string_view policy_version,
                               std::span<const detection::SecurityEvent> events,
                               std::span<const inventory::perf::PerfEvent> perf_events,
                               const std::optional<inventory::perf::PerfSummary>& perf_summary,
                               const ReportServices& services = agent_report_services());

}  // namespace tarvexo::portal
