#pragma once
// Software metering: the process names the portal asks the agent to meter.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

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

// The usage of one metered program since the counts were last taken.
struct MeteringDelta {
  std::string process_name;
  std::uint32_t launches = 0;
  std::uint32_t active_minutes = 0;

  static constexpr auto json_fields() {
    using D = MeteringDelta;
    return std::tuple{json::required("process_name", &D::process_name),
                      json::required("launches", &D::launches),
                      json::required("active_minutes", &D::active_minutes)};
  }
  bool operator==(const MeteringDelta&) const = default;
};

// The counting step of one scan: for each rule (in order), a program seen running
// (its name, or the name without ".exe") counts one active minute, and one launch
// when it was not running at the previous scan. Counts saturate.
void update_metering_counters(const std::vector<std::string>& rules,
                              const std::set<std::string, std::less<>>& running_names);

// Takes every counter that is not zero as a delta and resets its counts; the order
// is not defined.
std::vector<MeteringDelta> take_metering_deltas();

// Gives back deltas taken for a report the portal did not take: their counts are
// added to the counters again (saturating), so the next report carries them.
void restore_metering_deltas(const std::vector<MeteringDelta>& deltas);

}  // namespace tarvexo::delivery
