#pragma once
// The policy's own compliance rules as the policy document carries them: one check
// or a group of sub-checks joined by a condition. Read and written through their
// field declarations, as elements of the policy document.

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::inventory::sca {

// Custom rules of one policy that are ever looked at (the policy loader cuts the list
// to the same length).
inline constexpr std::size_t kMaxCustomScaChecks = 50;

// One test of a custom compliance rule that has sub-checks.
struct CustomScaSubCheck {
  std::string check_type;
  std::string target;
  std::string expected;
  bool negate = false;

  static constexpr auto json_fields() {
    return std::tuple{json::required("check_type", &CustomScaSubCheck::check_type),
                      json::required("target", &CustomScaSubCheck::target),
                      json::optional("expected", &CustomScaSubCheck::expected),
                      json::optional("negate", &CustomScaSubCheck::negate)};
  }
  bool operator==(const CustomScaSubCheck&) const = default;
};

// A compliance check defined by the policy.
struct CustomScaRule {
  std::string id;
  std::string title;
  std::string benchmark;
  std::string category;
  std::string severity;
  std::string check_type;
  std::string target;
  std::string expected;
  std::string remediation;
  bool negate = false;
  std::string condition;
  std::vector<CustomScaSubCheck> sub_checks;
  std::vector<std::string> compliance;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &CustomScaRule::id),
                      json::required("title", &CustomScaRule::title),
                      json::optional("benchmark", &CustomScaRule::benchmark),
                      json::optional("category", &CustomScaRule::category),
                      json::optional("severity", &CustomScaRule::severity),
                      json::optional("check_type", &CustomScaRule::check_type),
                      json::optional("target", &CustomScaRule::target),
                      json::optional("expected", &CustomScaRule::expected),
                      json::optional("remediation", &CustomScaRule::remediation),
                      json::optional("negate", &CustomScaRule::negate),
                      json::optional("condition", &CustomScaRule::condition),
                      json::optional("sub_checks", &CustomScaRule::sub_checks),
                      json::optional("compliance", &CustomScaRule::compliance)};
  }
  bool operator==(const CustomScaRule&) const = default;
};

}  // namespace tarvexo::inventory::sca
