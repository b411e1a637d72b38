#pragma once
// The compliance audit: the built-in macOS benchmark checks and the policy's custom
// rules, one result row per check.

#include <vector>

#include "inventory/sca/custom_sca_rule.hpp"
#include "inventory/sca/sca_result.hpp"

namespace tarvexo::inventory::sca {

// One synchronous pass that starts programs and reads files: run it on the blocking
// pool. Never fails; every problem becomes a row. The 25 built-in rows come first,
// then one row per usable custom rule among the first kMaxCustomScaChecks, in policy
// order.
std::vector<ScaCheckResult> run_sca_checks(const std::vector<CustomScaRule>& custom_rules);

}  // namespace tarvexo::inventory::sca
