#include "inventory/sca/sca_checks.hpp"

#include <algorithm>
#include <span>

#include "foundation/text.hpp"
#include "inventory/sca/builtin_checks.hpp"
#include "inventory/sca/custom_rules.hpp"

namespace tarvexo::inventory::sca {

std::vector<ScaCheckResult> run_sca_checks(const std::vector<CustomScaRule>& custom_rules) {
  std::vector<ScaCheckResult> rows = run_builtin_macos_checks();
  // Entries past the cap are never looked at, even when earlier ones are skipped.
  const std::size_t considered = std::min(custom_rules.size(), kMaxCustomScaChecks);
  for (const CustomScaRule& rule : std::span(custom_rules).first(considered)) {
    if (trim(rule.id).empty()) continue;
    if (trim(rule.target).empty() && rule.sub_checks.empty()) continue;
    rows.push_back(evaluate_custom_rule(rule));
  }
  for (ScaCheckResult& row : rows) {
    if (row.compliance.empty()) row.compliance = map_check_to_frameworks(row.id);
  }
  return rows;
}

}  // namespace tarvexo::inventory::sca
