#pragma once
// One compliance check result, as the checks produce it and the full report
// carries it under "sca_checks".

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::inventory::sca {

struct ScaCheckResult {
  std::string id;
  std::string benchmark;
  std::string category;
  std::string title;
  // "pass", "fail" or "warn".
  std::string status;
  // "critical", "high", "medium" or "low".
  std::string severity;
  std::string detail;
  std::string remediation;
  // Framework references such as "CIS" or "KVKK"; never empty in a produced row.
  std::vector<std::string> compliance;

  static constexpr auto json_fields() {
    using R = ScaCheckResult;
    return std::tuple{json::required("id", &R::id),
                      json::required("benchmark", &R::benchmark),
                      json::required("category", &R::category),
                      json::required("title", &R::title),
                      json::required("status", &R::status),
                      json::required("severity", &R::severity),
                      json::required("detail", &R::detail),
                      json::required("remediation", &R::remediation),
                      json::omit_empty("compliance", &R::compliance)};
  }
  bool operator==(const ScaCheckResult&) const = default;
};

// The frameworks a check serves, chosen by words in its id (case-sensitive; the
// first matching group decides, protection when none matches). A fresh list.
std::vector<std::string> map_check_to_frameworks(std::string_view id);

// The rows folded into one score from 0 to 100, weighted by severity: a "pass" earns
// its weight, a "warn" half of it (rounded down). No rows, or rows of no weight,
// give 100.
std::uint8_t compute_sca_score(const std::vector<ScaCheckResult>& rows);

}  // namespace tarvexo::inventory::sca
