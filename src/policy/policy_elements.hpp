#pragma once
// Records that appear only as elements of the agent policy's lists: command-output
// monitors, extra event-log channels, custom compliance rules with their sub-checks,
// and local response rules. Read and written through their field declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::policy {

// A command-output monitor of the SIEM collection.
struct LogCommandRule {
  std::string id;
  std::string kind;
  std::string target;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &LogCommandRule::id),
                      json::required("kind", &LogCommandRule::kind),
                      json::optional("target", &LogCommandRule::target)};
  }
  bool operator==(const LogCommandRule&) const = default;
};

// An additional event-log channel; carried and written back, read by no module here.
struct ExtraWinChannel {
  std::string channel;
  std::vector<std::uint32_t> event_ids;

  static constexpr auto json_fields() {
    return std::tuple{json::required("channel", &ExtraWinChannel::channel),
                      json::optional("event_ids", &ExtraWinChannel::event_ids)};
  }
  bool operator==(const ExtraWinChannel&) const = default;
};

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

// A rule that lets the agent answer a detection locally.
struct LocalActiveResponse {
  std::string id;
  std::string trigger_rule_code;
  std::uint32_t min_count = 1;
  std::uint64_t window_secs = 60;
  std::string action;
  std::optional<std::uint64_t> ttl_secs;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &LocalActiveResponse::id),
                      json::required("trigger_rule_code", &LocalActiveResponse::trigger_rule_code),
                      json::optional("min_count", &LocalActiveResponse::min_count),
                      json::optional("window_secs", &LocalActiveResponse::window_secs),
                      json::required("action", &LocalActiveResponse::action),
                      json::optional("ttl_secs", &LocalActiveResponse::ttl_secs)};
  }
  bool operator==(const LocalActiveResponse&) const = default;
};

}  // namespace tarvexo::policy
