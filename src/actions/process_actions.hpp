#pragma once
// The process list, killing one process, and the service list.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "platform/system_info.hpp"

namespace tarvexo::actions {

// The wall-clock time between the two scans whose differences give the rates.
inline constexpr std::chrono::milliseconds kProcessSampleTime{200};
inline constexpr std::size_t kMaxListedProcesses = 40;
inline constexpr std::size_t kTopByCpu = 15;
inline constexpr std::size_t kTopByDisk = 10;
// Lines of the service manager's list that are read; the rest are left out.
inline constexpr std::size_t kMaxServiceLines = 80;
// Pids below this are the kernel's and the first user-space processes.
inline constexpr std::uint32_t kFirstKillablePid = 5;

// The answer to a `pid` that is absent, 0 or beyond 32 bits.
inline constexpr std::string_view kMissingPidText = "Geçerli bir süreç kimliği (PID) belirtilmedi.";

// Compared with the ASCII lower-cased process name.
inline constexpr std::array<std::string_view, 11> kProtectedProcessNames{
    "init",      "system",      "systemd",     "dwm.exe",      "smss.exe",    "csrss.exe",
    "lsass.exe", "wininit.exe", "svchost.exe", "winlogon.exe", "services.exe"};

struct ProcessRow {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t mem_mb = 0;
  // Share of all processors, 0 to 100 at one decimal; NaN when it cannot be told.
  double cpu_pct = 0;
  std::uint32_t disk_kb_s = 0;
};

// One row from a process of the second scan, its deltas taken over `sample_ms`.
ProcessRow process_row(const platform::ProcessInfo& process, std::size_t processors,
                       std::uint64_t sample_ms);

// The 15 busiest by CPU, up to 10 further by disk rate, then the largest by memory
// up to 40 rows, ordered by CPU and then memory, both descending.
std::vector<ProcessRow> rank_process_rows(const std::vector<ProcessRow>& rows);

// Two scans kProcessSampleTime apart, one row per process of the second.
std::vector<ProcessRow> sample_process_rows();

// The reply: a JSON array of {"cpu_pct", "disk_kb_s", "mem_mb", "name", "pid"}.
ActionResult process_list_reply(const std::vector<ProcessRow>& rows);

ActionResult list_processes_action();
// The `pid` of the payload, checked, then killed as below.
ActionResult kill_process_action(const Payload& payload);
// `pid` is 1 or more; kill_process_action refuses the rest before it calls.
// The signal reaches the process that was looked up or none, also when its pid is
// taken by another process in between.
ActionResult kill_process_by_pid(std::uint32_t pid);
// As above, running `before_signal` between the look-up and the signal.
ActionResult kill_process_by_pid(std::uint32_t pid, const std::function<void()>& before_signal);
ActionResult list_services_action();

// The service rows of `systemctl list-units` output, as the reply's JSON text.
std::string service_rows_json(std::string_view output);

}  // namespace tarvexo::actions
