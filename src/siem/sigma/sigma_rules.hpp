#pragma once
// The policy's Sigma rules: compiled once per policy into a shared read-only list,
// and evaluated on the field map of one event.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/agent_policy.hpp"
#include "siem/security_event.hpp"

namespace tarvexo::siem::sigma {

// One compiled rule; immutable once compiled.
struct SigmaRule {
  std::string title;
  std::string level;
  std::string product;
  std::vector<std::string> mitre_ids;
  std::vector<std::uint32_t> event_ids;
  std::optional<std::string> channel;
};

using SigmaRuleList = std::shared_ptr<const std::vector<SigmaRule>>;

// Lower-case field names to their texts.
using SigmaFieldMap = std::map<std::string, std::string>;

// What the caller knows of the event beside its fields.
struct SigmaEventContext {
  // 0: none.
  std::uint32_t event_id = 0;
  std::optional<std::string> channel;
  std::optional<std::string> occurred_at;
};

// The compiled list of the policy's rules (rules that do not compile left out and
// logged), taken from the process-wide cache while the policy's rules are the same.
// Never null. Safe from any thread.
SigmaRuleList compiled_sigma_rules(const policy::AgentPolicy& policy);

// The "sigma_match" event of `rule` when its gates pass and its condition holds.
std::optional<SecurityEvent> evaluate_sigma_rule(const SigmaRule& rule, const SigmaFieldMap& fields,
                                                 const SigmaEventContext& context);

}  // namespace tarvexo::siem::sigma
