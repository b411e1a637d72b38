#pragma once
// The policy's own compliance rules: one check (type, target, expected value) or a
// group of sub-checks joined by a condition, each rule giving one row. Files are only
// read, every path and name is checked before the file system is touched, and every
// problem becomes an outcome, never an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "inventory/sca/custom_sca_rule.hpp"
#include "inventory/sca/sca_result.hpp"
#include "platform/system_info.hpp"

namespace re2 {
class RE2;
}

namespace tarvexo::inventory::sca {

// Rule files are read up to here; a longer file is cut, not refused.
inline constexpr std::size_t kMaxRuleFileBytes = 2 * 1024 * 1024;
// Compiled-program and lazy-automaton cache limits of a rule's expression.
inline constexpr std::int64_t kRuleRegexProgramBytes = 262144;
inline constexpr std::int64_t kRuleRegexCacheBytes = 262144;
inline constexpr std::size_t kMaxSubChecks = 16;
inline constexpr std::size_t kMaxRulePathBytes = 240;
inline constexpr std::size_t kMaxSysctlNameBytes = 128;
inline constexpr std::size_t kMaxProcessNameBytes = 128;

// The answer of one check.
struct ScaOutcome {
  // "pass", "fail" or "warn".
  std::string status;
  std::string detail;
  bool operator==(const ScaOutcome&) const = default;
};

ScaCheckResult evaluate_custom_rule(const CustomScaRule& rule);

ScaOutcome run_custom_sca_rule(std::string_view check_type, std::string_view target,
                               std::string_view expected, bool negate);

// Swaps "pass" and "fail" (marking the detail) when `negate` is set; "warn" stays.
ScaOutcome apply_sca_negate(ScaOutcome outcome, bool negate);

bool is_safe_sysctl_name(std::string_view name);
// "/proc/sys/..." as it is; a dotted name a.b.c becomes /proc/sys/a/b/c.
std::string sysctl_proc_path(std::string_view name);

// The first kMaxRuleFileBytes bytes of a regular file, invalid UTF-8 replaced. Opens
// without blocking: a FIFO, device or directory at the path is unreadable.
Result<std::string> read_rule_file_text(const std::filesystem::path& path);

// The expression of a rule, unanchored; the error is the row's detail text.
std::expected<std::unique_ptr<const re2::RE2>, std::string> compile_rule_regex(
    std::string_view pattern);

// Whether a process in the table is named `name` (ASCII letter case ignored), or so
// named followed by ".exe".
bool process_table_has(const std::vector<platform::ProcessInfo>& processes, std::string_view name);

}  // namespace tarvexo::inventory::sca
