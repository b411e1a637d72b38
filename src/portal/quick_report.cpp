#include "portal/quick_report.hpp"

#include "host/machine_settings.hpp"

namespace tarvexo::portal {
namespace {

template <class Range, class Convert>
json::Value array_of(const Range& items, Convert convert) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

void put_common_report_items(json::Value& report, const trust::AgentIdentity& identity, AgentMode mode,
                             bool canary_active, std::string_view policy_version,
                             std::span<const detection::SecurityEvent> events,
                             std::span<const inventory::perf::PerfEvent> perf_events,
                             const std::optional<inventory::perf::PerfSummary>& perf_summary,
                             const ReportServices& services) {
  report["key"] = identity.enroll_key;
  report["device_id"] = identity.device_id;
  report["agent_mode"] = std::string(agent_mode_name(mode));
  report["isolated"] = machine_flag_set(services, machine_setting::isolated);
  report["tamper_protected"] = machine_flag_set(services, machine_setting::tamper_protected);
  report["canary_active"] = canary_active;
  if (!policy_version.empty()) report["policy_version"] = std::string(policy_version);
  if (identity.machine_uid) report["machine_uid"] = *identity.machine_uid;
  if (!events.empty()) report["security_events"] = array_of(events, detection::security_event_to_json);
  if (!perf_events.empty()) {
    report["perf_events"] = array_of(perf_events, inventory::perf::perf_event_to_json);
  }
  if (perf_summary) report["perf_summary"] = inventory::perf::perf_summary_to_json(*perf_summary);
}

QuickReport build_quick_report(const trust::AgentIdentity& identity, AgentMode mode, bool canary_active,
                               std::string_view policy_version,
                               std::span<const detection::SecurityEvent> events,
                               std::span<const inventory::perf::PerfEvent> perf_events,
                               const std::optional<inventory::perf::PerfSummary>& perf_summary,
                               const ReportServices& services) {
  QuickReport report = json::Value::object();
  report["heartbeat"] = true;
  put_common_report_items(report, identity, mode, canary_active, policy_version, events,
                          perf_events, perf_summary, services);
  return report;
}

}  // namespace tarvexo::portal
