#pragma once
// Software metering: the process names the portal asks the agent to meter.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/json.hpp"
#include "platform/system_info.hpp"

namespace tarvexo::delivery {

// Only this many entries of a rule list are looked at, rejected ones included.
inline constexpr std::size_t kMaxMeteringRuleEntries = 50;
inline constexpr std::size_t kMinMeteringRuleBytes = 2;
inline constexpr std::size_t kMaxMeteringRuleBytes = 64;
// One scan a minute: each scan that sees a program counts one active minute.
inline constexpr std::chrono::seconds kMeteringInterval{60};

// Keeps the usable names among the first 50 entries (trimmed; 2 to 64 ASCII letters,
// digits, ".", "_" or "-", not starting with "-"), lower-cased and de-duplicated, as
// the metered process names, and starts the metering loop once a name is kept. An
// empty result stops the counting; the loop runs on.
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

// Where a scan takes its fresh process list from.
using ProcessSource = std::function<std::vector<platform::ProcessInfo>()>;

// The whole process table of this machine.
std::vector<platform::ProcessInfo> read_process_table();

using RunningNames = std::set<std::string, std::less<>>;

// The names the rules are matched against: each program's name trimmed and ASCII
// lower-cased, and a name ending in ".exe" also without that suffix.
RunningNames running_program_names(const std::vector<platform::ProcessInfo>& processes);

// One scan: reads the process list, then counts the rules against it. Blocks: it
// belongs on the blocking pool.
void run_metering_scan(const std::vector<std::string>& rules,
                       const ProcessSource& processes = read_process_table);

struct MeteringLoopSettings {
  std::chrono::steady_clock::duration interval = kMeteringInterval;
  ProcessSource processes = read_process_table;
};

// Never ends: a scan of a copy of the rules at once and then every interval, on the
// blocking pool and awaited, so scans never overlap; nothing while the rules are empty.
boost::asio::awaitable<void> run_metering_loop(MeteringLoopSettings settings = {});

// Starts the loop on the runtime that owns the calling thread (a worker or a thread
// of its blocking pool), once per process. Called elsewhere it starts nothing, so that
// a later call from within the runtime still can.
void start_metering_loop();

// The step behind it: spawns the loop on `executor` unless `started` is already set;
// of concurrent calls exactly one spawns it and answers true.
bool start_metering_loop(std::atomic<bool>& started, const boost::asio::any_io_executor& executor,
                         MeteringLoopSettings settings);

// Takes every counter that is not zero as a delta and resets its counts; the order
// is not defined.
std::vector<MeteringDelta> take_metering_deltas();

// Gives back deltas taken for a report the portal did not take: their counts are
// added to the counters again (saturating), so the next report carries them.
void restore_metering_deltas(const std::vector<MeteringDelta>& deltas);

}  // namespace tarvexo::delivery
