#include "siem/sigma/sigma_rules.hpp"

namespace tarvexo::siem::sigma {

// The rule compiler is not built yet: no rule compiles, so no rule is evaluated.
SigmaRuleList compiled_sigma_rules(const policy::AgentPolicy&) {
  static const SigmaRuleList kNoRules = std::make_shared<const std::vector<SigmaRule>>();
  return kNoRules;
}

std::optional<SecurityEvent> evaluate_sigma_rule(const SigmaRule&, const SigmaFieldMap&, const SigmaEventContext&) {
  return std::nullopt;
}

}  // namespace tarvexo::siem::sigma
