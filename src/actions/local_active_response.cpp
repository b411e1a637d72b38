#include "actions/local_active_response.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "actions/account_actions.hpp"
#include "actions/network_isolation.hpp"
#include "actions/process_actions.hpp"
#include "detection/quarantine_store.hpp"
#include "actions/quick_fixes.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kInvalidPidText = "Geçersiz PID";

using Decision = siem::ActiveResponseDecision;

struct ActionCall {
  const Decision& decision;
  const std::string& portal_base_url;
  const LocalResponseServices& services;

  ActionResult execute(const std::string& name, json::Value payload) const {
    return services.run_response_action(name, std::optional<json::Value>(std::move(payload)));
  }
};

// An IPv4 address written as IPv6 is the IPv4 one.
std::optional<boost::asio::ip::address> comparable_address(std::string_view text) {
  auto address = parse_ip_address(trim(text));
  if (address && address->is_v6() && address->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address->to_v6());
  }
  return address;
}

bool names_kept_address(const ActionCall& call, const boost::asio::ip::address& target) {
  if (!call.services.kept_addresses) return false;
  return std::ranges::any_of(call.services.kept_addresses(call.portal_base_url),
                             [&](const std::string& kept) { return comparable_address(kept) == target; });
}

ActionResult block_ip(const ActionCall& call) {
  if (const auto target = comparable_address(call.decision.target); target && names_kept_address(call, *target)) {
    return refused(std::string(kKeptAddressBlockText) + target->to_string());
  }
  json::Value payload{{"ip", call.decision.target}};
  if (call.decision.ttl_secs) payload["ttl_secs"] = *call.decision.ttl_secs;
  return call.execute("block_ip", std::move(payload));
}

ActionResult quarantine_file(const ActionCall& call) {
  return call.execute("quarantine_file", json::Value{{"path", call.decision.target}});
}

ActionResult isolate_network(const ActionCall& call) {
  return call.services.set_network_isolation(call.portal_base_url, true);
}

ActionResult kill_process(const ActionCall& call) {
  auto pid = parse_unsigned_decimal<std::uint32_t>(call.decision.target);
  if (!pid) return ActionResult{false, std::string(kInvalidPidText)};
  return call.execute("kill_process", json::Value{{"pid", *pid}});
}

ActionResult disable_local_user(const ActionCall& call) {
  return call.execute("disable_local_user", json::Value{{"username", call.decision.target}});
}

struct ActionEntry {
  std::string_view action;
  ActionResult (*body)(const ActionCall&);
};

constexpr ActionEntry kActions[] = {
    {"block_ip", block_ip},
    {"quarantine_file", quarantine_file},
    {"isolate_network", isolate_network},
    {"kill_process", kill_process},
    {"disable_local_user", disable_local_user},
};

ActionResult carry_out(const ActionCall& call) {
  for (const auto& entry : kActions) {
    if (entry.action == call.decision.action) return entry.body(call);
  }
  return ActionResult{false, "Desteklenmeyen yerel AR eylemi: " + call.decision.action};
}

// The actions a decision may name, each run by its own family's body.
struct LocalActionBody {
  std::string_view name;
  ActionResult (*body)(const Payload&);
};

constexpr LocalActionBody kLocalActionBodies[] = {
    {"block_ip", &actions::block_ip},
    {"quarantine_file", &detection::run_quarantine_file_action},
    {"kill_process", &kill_process_action},
    {"disable_local_user", &actions::disable_local_user},
};

ActionResult run_local_action(const std::string& name, const Payload& payload) {
  for (const auto& [action, body] : kLocalActionBodies) {
    if (action == name) return body(payload);
  }
  return run_quick_fix_action(name);
}

detection::SecurityEvent outcome_event(const Decision& decision, const ActionResult& result) {
  detection::SecurityEvent event;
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

LocalResponseServices real_local_response_services() {
  return LocalResponseServices{.run_response_action = &run_local_action,
                             .set_network_isolation = &set_network_isolation,
                             .kept_addresses = [](const std::string& portal_base_url) {
                               return isolation_kept_addresses(portal_base_url, system_isolation_services());
                             }};
}

std::vector<detection::SecurityEvent> run_local_active_responses(
    AgentMode mode, const std::string& portal_base_url,
    const std::vector<siem::ActiveResponseDecision>& decisions, const LocalResponseServices& services) {
  if (mode == AgentMode::siem || decisions.empty()) return {};
  std::vector<detection::SecurityEvent> events;
  const std::size_t handled = std::min(decisions.size(), kMaxLocalResponsesPerPass);
  for (std::size_t i = 0; i < handled; ++i) {
    ActionResult result = carry_out(ActionCall{decisions[i], portal_base_url, services});
    events.push_back(outcome_event(decisions[i], result));
  }
  return events;
}

std::vector<detection::SecurityEvent> run_local_active_responses(
    AgentMode mode, const std::string& portal_base_url,
    const std::vector<siem::ActiveResponseDecision>& decisions) {
  return run_local_active_responses(mode, portal_base_url, decisions, real_local_response_services());
}

}  // namespace tarvexo::actions
