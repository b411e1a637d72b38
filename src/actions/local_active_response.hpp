#pragma once
// Carrying out the local active-response decisions of a detection cycle, one action
// each, and recording every outcome as a security event, so the portal learns what
// the agent did on its own.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/agent_mode.hpp"
#include "foundation/json.hpp"
#include "siem/local_response.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::actions {

// Decisions handled per call; the rest are dropped without an event.
inline constexpr std::size_t kMaxLocalResponsesPerPass = 10;
inline constexpr std::size_t kMaxLocalResponseSummaryScalars = 400;
inline constexpr std::size_t kMaxLocalResponseCommandLineScalars = 300;

inline constexpr std::string_view kLocalResponseRuleCode = "local_active_response";
inline constexpr std::string_view kLocalResponseChannel = "ActiveResponse";

// The refusal of a block that would cut the agent off its portal or its name lookup;
// the address follows.
inline constexpr std::string_view kKeptAddressBlockText =
    "Kontrol kanalı veya DNS sunucusu adresi yerel yanıtla engellenemez: ";

// What carries the decisions out: the actions' own bodies, by name, and network
// isolation, unless a test replaces them.
struct LocalResponseServices {
  std::function<ActionResult(const std::string& name, const std::optional<json::Value>& payload)>
      run_response_action;
  std::function<ActionResult(const std::string& portal_base_url, bool on)> set_network_isolation;
  // The addresses a local block never names: those isolation keeps reachable (the
  // control hosts' and the resolvers'). Targets come from log text, which anyone who
  // can make the machine log a line chooses.
  std::function<std::vector<std::string>(const std::string& portal_base_url)> kept_addresses;
};

LocalResponseServices real_local_response_services();

// Nothing in mode `siem` or for an empty list; otherwise one event per handled
// decision, in order. Blocking: the actions run one after another.
std::vector<detection::SecurityEvent> run_local_active_responses(
    AgentMode mode, const std::string& portal_base_url,
    const std::vector<siem::ActiveResponseDecision>& decisions);
std::vector<detection::SecurityEvent> run_local_active_responses(
    AgentMode mode, const std::string& portal_base_url,
    const std::vector<siem::ActiveResponseDecision>& decisions, const LocalResponseServices& services);

}  // namespace tarvexo::actions
