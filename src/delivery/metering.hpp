#pragma once
// Software metering: the process names the portal asks the agent to meter.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvexo::delivery {

// Only this many entries of a rule list are looked at, rejected ones included.
inline constexpr std::size_t kMaxMeteringRuleEntries = 50;
inline constexpr std::size_t kMinMeteringRuleBytes = 2;
inline constexpr std::size_t kMaxMeteringRuleBytes = 64;

// Keeps the usable names among the first 50 entries (trimmed; 2 to 64 ASCII letters,
// digits, ".", "_" or "-", not starting with "-"), lower-cased and de-duplicated, as
// the metered process names. The metering loop that counts them is not built yet.
void set_metering_rules(const std::vector<std::string>& rules);

// A copy of the metered process names.
std::vector<std::string> metering_rules();

}  // namespace tarvexo::delivery
