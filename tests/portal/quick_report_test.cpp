#include "portal/quick_report.hpp"

#include <gtest/gtest.h>

namespace tarvexo::portal {
namespace {

namespace perf = inventory::perf;

ReportServices services_with(std::optional<std::string> isolated,
                             std::optional<std::string> tamper) {
  ReportServices services;
  services.read_machine_setting = [=](std::string_view key) -> std::optional<std::string> {
    if (key == "isolated") return isolated;
    if (key == "tamper_protected") return tamper;
    return std::nullopt;
  };
  return services;
}

trust::AgentIdentity quick_identity() {
  trust::AgentIdentity id;
  id.enroll_key = "ABCDEFGHJKLMNPQRSTUV";
  id.device_id = "123456789";
  return id;
}

TEST(QuickReport, AHeartbeatWithNothingToSay) {
  const auto report = build_quick_report(quick_identity(), AgentMode::siem, false, "", {}, {},
                                         std::nullopt, services_with(std::nullopt, "x"));
  EXPECT_EQ(json::dump_compact(report),
            R"({"agent_mode":"siem","canary_active":false,"device_id":"123456789",)"
            R"("heartbeat":true,"isolated":false,"key":"ABCDEFGHJKLMNPQRSTUV",)"
            R"("tamper_protected":false})");
}

TEST(QuickReport, EveryOptionalItemWhenThereIsOne) {
  trust::AgentIdentity id = quick_identity();
  id.machine_uid = "uid";
  detection::SecurityEvent event;
  event.rule_code = "honeypot_hit";
  event.summary = "bağlantı";
  perf::PerfEvent perf_event;
  perf_event.kind = "ram_pressure";
  perf_event.severity = "critical";
  perf_event.summary = "bellek";
  perf_event.occurred_at = "@5";
  const std::vector<detection::SecurityEvent> events{event};
  const std::vector<perf::PerfEvent> perf_events{perf_event};
  const auto report =
      build_quick_report(id, AgentMode::full, true, "v7", events, perf_events,
                         perf::PerfSummary{}, services_with("1", "1"));
  EXPECT_EQ(json::dump_compact(report),
            R"({"agent_mode":"full","canary_active":true,"device_id":"123456789",)"
            R"("heartbeat":true,"isolated":true,"key":"ABCDEFGHJKLMNPQRSTUV",)"
            R"("machine_uid":"uid","perf_events":[{"duration_secs":0,"kind":"ram_pressure",)"
            R"("occurred_at":"@5","severity":"critical","summary":"bellek"}],)"
            R"("perf_summary":{"throttled":false},"policy_version":"v7",)"
            R"("security_events":[{"rule_code":"honeypot_hit","summary":"bağlantı"}],)"
            R"("tamper_protected":true})");
}

}  // namespace
}  // namespace tarvexo::portal
