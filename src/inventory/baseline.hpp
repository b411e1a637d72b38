#pragma once
// Configuration baselines: a short list of desired-state rules from an
// `apply_baseline` task, each checked on the machine and, in remediate mode,
// repaired. Only `managed_file` does real work on macOS; the registry, service and
// local-administrator kinds are validated and reported as unsupported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxBaselineItems = 25;
inline constexpr std::size_t kMaxBaselineReportBytes = 3600;
inline constexpr std::size_t kMaxItemIdChars = 48;
inline constexpr std::size_t kMaxItemDetailChars = 120;
inline constexpr std::size_t kShortItemDetailChars = 40;
inline constexpr std::size_t kMaxManagedContentBytes = 16384;
inline constexpr std::uint64_t kMaxVerifiedFileBytes = 2097152;

// The task payload; unknown keys are skipped.
struct BaselinePayload {
  std::uint64_t baseline_id = 0;
  std::string mode = "audit";
  std::vector<json::Value> items;

  static constexpr auto json_fields() {
    return std::tuple{json::optional("baseline_id", &BaselinePayload::baseline_id),
                      json::optional("mode", &BaselinePayload::mode),
                      json::optional("items", &BaselinePayload::items)};
  }
};

struct BaselineItemResult {
  std::string id;
  std::string kind;
  // "compliant", "drifted", "remediated", "failed" or "unsupported".
  std::string status;
  std::string detail;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &BaselineItemResult::id),
                      json::required("kind", &BaselineItemResult::kind),
                      json::required("status", &BaselineItemResult::status),
                      json::required("detail", &BaselineItemResult::detail)};
  }
  bool operator==(const BaselineItemResult&) const = default;
};

struct BaselineReport {
  std::uint64_t baseline_id = 0;
  bool compliant = true;
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::uint64_t drifted = 0;
  std::uint64_t remediated = 0;
  std::uint64_t failed = 0;
  std::uint64_t unsupported = 0;
  std::vector<BaselineItemResult> items;

  static constexpr auto json_fields() {
    return std::tuple{json::required("baseline_id", &BaselineReport::baseline_id),
                      json::required("compliant", &BaselineReport::compliant),
                      json::required("total", &BaselineReport::total),
                      json::required("passed", &BaselineReport::passed),
                      json::required("drifted", &BaselineReport::drifted),
                      json::required("remediated", &BaselineReport::remediated),
                      json::required("failed", &BaselineReport::failed),
                      json::required("unsupported", &BaselineReport::unsupported),
                      json::required("items", &BaselineReport::items)};
  }
};

// Checks (and in remediate mode repairs) every rule of the payload. Not ok with a
// Turkish text for a payload that cannot be used; otherwise the report as compact
// JSON, ok unless an item failed (drifted items still answer ok).
ActionResult evaluate_baseline(const std::optional<json::Value>& payload);

// The report as compact JSON, members in declaration order.
std::string baseline_report_json(const BaselineReport& report);

// Control characters become blanks, the text is trimmed and, when longer than
// `max_chars` characters, cut to max_chars - 1 of them followed by "…".
std::string clean_report_text(std::string_view text, std::size_t max_chars);

bool is_registry_hive(std::string_view hive);
bool is_valid_registry_subkey(std::string_view subkey);
bool is_valid_service_name(std::string_view name);

// Writes the content over the checked path through an exclusive temporary file in the
// same directory, creating missing parents; a Turkish text when it could not.
Result<void> write_managed_file(std::string_view path, std::string_view content);

}  // namespace tarvexo::inventory
