#include "actions/local_active_response.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "actions/network_isolation.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kInvalidPidText = "Geçersiz PID";
constexpr std::string_view kExecutorNotBuiltText =
    "Bu eylem bu sürümde henüz uygulanamıyor; hiçbir değişiklik yapılmadı.";

using Decision = siem::ActiveResponseDecision;

// The response-action executor is not part of this build yet; every action it would
// run answers that nothing was done.
ActionResult run_executor_action(std::string_view, const json::Value&) {
  return ActionResult{false, std::string(kExecutorNotBuiltText)};
}

// An optional leading "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return is_ascii_digit(c); })) {
    return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

ActionResult block_ip(const Decision& decision, const std::string&) {
  json::Value payload{{"ip", decision.target}};
  if (decision.ttl_secs) payload["ttl_secs"] = *decision.ttl_secs;
  return run_executor_action("block_ip", payload);
}

ActionResult quarantine_file(const Decision& decision, const std::string&) {
  return run_executor_action("quarantine_file", json::Value{{"path", decision.target}});
}

ActionResult isolate_network(const Decision&, const std::string& portal_base_url) {
  return set_network_isolation(portal_base_url, true);
}

ActionResult kill_process(const Decision& decision, const std::string&) {
  auto pid = parse_pid(decision.target);
  if (!pid) return ActionResult{false, std::string(kInvalidPidText)};
  return run_executor_action("kill_process", json::Value{{"pid", *pid}});
}

ActionResult disable_local_user(const Decision& decision, const std::string&) {
  return run_executor_action("disable_local_user", json::Value{{"username", decision.target}});
}

struct ActionEntry {
  std::string_view action;
  ActionResult (*body)(const Decision&, const std::string&);
};

constexpr ActionEntry kActions[] = {
    {"block_ip", block_ip},
    {"quarantine_file", quarantine_file},
    {"isolate_network", isolate_network},
    {"kill_process", kill_process},
    {"disable_local_user", disable_local_user},
};

ActionResult carry_out(const Decision& decision, const std::string& portal_base_url) {
  for (const auto& entry : kActions) {
    if (entry.action == decision.action) return entry.body(decision, portal_base_url);
  }
  return ActionResult{false, "Desteklenmeyen yerel AR eylemi: " + decision.action};
}

siem::SecurityEvent outcome_event(const Decision& decision, const ActionResult& result) {
  siem::SecurityEvent event;
  event.rule_code = std::string(kLocalResponseRuleCode);
  event.summary = std::string(truncate_scalars(
      trim("Yerel Active Response [" + decision.rule_id + "] (" + decision.trigger + " -> " +
           decision.target + ", ok=" + (result.ok ? "true" : "false") + "): " + result.message),
      kMaxLocalResponseSummaryScalars));
  event.channel = std::string(kLocalResponseChannel);
  event.command_line = std::string(
      truncate_scalars(trim(decision.action + ":" + decision.target),
                       kMaxLocalResponseCommandLineScalars));
  event.count = 1;
  return event;
}

}  // namespace

std::vector<siem::SecurityEvent> run_local_active_responses(
    AgentMode mode, const std::string& portal_base_url,
    const std::vector<siem::ActiveResponseDecision>& decisions) {
  if (mode == AgentMode::siem || decisions.empty()) return {};
  std::vector<siem::SecurityEvent> events;
  const std::size_t handled = std::min(decisions.size(), kMaxLocalResponsesPerPass);
  for (std::size_t i = 0; i < handled; ++i) {
    events.push_back(outcome_event(decisions[i], carry_out(decisions[i], portal_base_url)));
  }
  return events;
}

}  // namespace tarvexo::actions
