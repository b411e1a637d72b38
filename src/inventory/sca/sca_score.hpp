#pragma once
// One score from 0 to 100 over the compliance rows, weighted by severity.

#include <cstdint>
#include <vector>

#include "inventory/sca/sca_result.hpp"

namespace tarvexo::inventory::sca {

// No rows, or rows of no known severity, give 100.
std::uint8_t compute_sca_score(const std::vector<ScaCheckResult>& rows);

}  // namespace tarvexo::inventory::sca
