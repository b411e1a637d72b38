#include "inventory/sca/sca_checks.hpp"

namespace tarvexo::inventory::sca {

// The checks are not built yet: no check runs, so no row is claimed.
std::vector<ScaCheckResult> run_sca_checks(const std::vector<policy::CustomScaRule>& custom_rules) {
  (void)custom_rules;
  return {};
}

}  // namespace tarvexo::inventory::sca
