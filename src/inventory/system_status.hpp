#pragma once
// The status snapshot of the machine that every full report carries: load, memory,
// uptime, volumes, adapters, busiest processes, the user and the listening ports.
// Each row record is written into the report as its own object (keys sorted, absent
// members left out).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "platform/system_info.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxStatusDisks = 16;
inline constexpr std::size_t kMaxStatusAdapters = 16;
inline constexpr std::size_t kMaxAdapterAddresses = 8;
inline constexpr std::size_t kMaxOpenPorts = 200;
inline constexpr std::size_t kMaxTopProcesses = 60;
// The top processes are drawn from these many by CPU share and by disk rate, the
// rest by memory.
inline constexpr std::size_t kTopProcessesByCpu = 12;
inline constexpr std::size_t kTopProcessesByDisk = 10;
// Smaller volumes are not counted; counted ones of the first size compete before
// those of the second for the primary volume.
inline constexpr std::uint64_t kMinStatusVolumeBytes = 1ULL << 30;
inline constexpr std::uint64_t kPrimaryVolumeFirstClassBytes = 10ULL << 30;
inline constexpr std::uint64_t kPrimaryVolumeSecondClassBytes = 4ULL << 30;
inline constexpr std::uint64_t kBytesPerGb = 1000000000;
// Characters kept of each text.
inline constexpr std::size_t kMaxStatusTextChars = 120;
inline constexpr std::size_t kMaxAdapterNameChars = 100;
inline constexpr std::size_t kMaxPortAddressChars = 64;
inline constexpr std::size_t kMaxFsTypeChars = 32;
// CPU and disk rates are deltas over this window.
inline constexpr std::chrono::milliseconds kStatusSampleWindow{250};
// Fields of an lsof line; shorter lines are not socket rows.
inline constexpr std::size_t kMinLsofFields = 8;

struct DiskStatus {
  std::string mount;
  std::optional<std::string> fs;
  double total_gb = 0;
  double free_gb = 0;
  std::uint8_t used_pct = 0;

  static constexpr auto json_fields() {
    using D = DiskStatus;
    return std::tuple{json::required("mount", &D::mount), json::omit_absent("fs", &D::fs),
                      json::required("total_gb", &D::total_gb),
                      json::required("free_gb", &D::free_gb),
                      json::required("used_pct", &D::used_pct)};
  }
  bool operator==(const DiskStatus&) const = default;
};

struct AdapterStatus {
  std::string name;
  // Six upper-case hexadecimal pairs joined by ":"; absent for an all-zero address.
  std::optional<std::string> mac;
  std::vector<std::string> ips;

  static constexpr auto json_fields() {
    using A = AdapterStatus;
    return std::tuple{json::required("name", &A::name), json::omit_absent("mac", &A::mac),
                      json::required("ips", &A::ips)};
  }
  bool operator==(const AdapterStatus&) const = default;
};

struct ListeningPort {
  // "tcp" or "udp".
  std::string proto;
  std::optional<std::string> addr;
  std::optional<std::string> proc;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;

  static constexpr auto json_fields() {
    using P = ListeningPort;
    return std::tuple{json::required("proto", &P::proto), json::omit_absent("addr", &P::addr),
                      json::omit_absent("proc", &P::proc), json::omit_absent("pid", &P::pid),
                      json::required("port", &P::port)};
  }
  bool operator==(const ListeningPort&) const = default;
};

struct ServiceStatus {
  std::string name;
  std::string label;
  std::string status;

  static constexpr auto json_fields() {
    using S = ServiceStatus;
    return std::tuple{json::required("name", &S::name), json::required("label", &S::label),
                      json::required("status", &S::status)};
  }
  bool operator==(const ServiceStatus&) const = default;
};

struct ProcessUsage {
  std::string name;
  std::uint32_t pid = 0;
  // Share of the whole machine in percent, one decimal place.
  double cpu_pct = 0;
  std::uint32_t mem_mb = 0;
  std::optional<std::uint32_t> disk_kb_s;

  static constexpr auto json_fields() {
    using P = ProcessUsage;
    return std::tuple{json::required("name", &P::name), json::required("pid", &P::pid),
                      json::required("cpu_pct", &P::cpu_pct), json::required("mem_mb", &P::mem_mb),
                      json::omit_absent("disk_kb_s", &P::disk_kb_s)};
  }
  bool operator==(const ProcessUsage&) const = default;
};

// One snapshot. Whatever could not be measured is absent (the report writes null).
struct SystemStatus {
  // Seconds since boot; the collector always measures it.
  std::optional<std::uint64_t> uptime_secs;
  std::optional<std::uint8_t> cpu_pct;
  std::optional<std::string> cpu_model;
  std::optional<std::uint8_t> ram_pct;
  std::optional<std::uint32_t> ram_total_mb;
  std::optional<std::uint8_t> disk_pct;
  std::optional<std::uint32_t> disk_free_gb;
  std::optional<std::uint32_t> disk_total_gb;
  std::optional<std::string> logged_in_user;
  std::optional<std::string> local_ip;
  std::vector<DiskStatus> disks;
  std::vector<AdapterStatus> adapters;
  std::vector<ListeningPort> open_ports;
  // This platform reports no service rows.
  std::vector<ServiceStatus> services;
  std::vector<ProcessUsage> top_procs;
  bool operator==(const SystemStatus&) const = default;
};

// Takes one snapshot: two samples of the system information 250 ms apart, then the
// listening TCP and UDP sockets from `lsof` (each run under the probe time-out; a
// run that fails, times out or exits non-zero gives no rows for its protocol).
// Blocking; never fails: what cannot be measured is absent.
SystemStatus collect_system_status();

// What one collection measured; `status_from_snapshot` turns it into the snapshot
// without further I/O.
struct StatusSnapshot {
  std::vector<platform::ProcessorInfo> processors;
  double global_cpu_pct = 0;
  platform::MemoryInfo memory;
  std::vector<platform::ProcessInfo> processes;
  // The window of the process deltas, at least 1.
  std::uint64_t elapsed_ms = 1;
  std::vector<platform::VolumeInfo> volumes;
  std::vector<platform::InterfaceInfo> interfaces;
  std::int64_t now_secs = 0;
  std::optional<std::int64_t> boot_time_secs;
  // The environment's values, as set (none when unset).
  std::optional<std::string> sudo_user;
  std::optional<std::string> user;
  std::vector<ListeningPort> tcp_ports;
  std::vector<ListeningPort> udp_ports;
};

SystemStatus status_from_snapshot(const StatusSnapshot& snapshot);

// The steps of `status_from_snapshot`.
std::vector<ProcessUsage> process_usage_rows(const std::vector<platform::ProcessInfo>& processes,
                                             std::size_t processor_count, std::uint64_t elapsed_ms);
// At most 60 rows, no pid twice: 12 by CPU, 10 by disk, the rest by memory; then
// ordered by CPU share, equal shares by memory, both descending.
std::vector<ProcessUsage> choose_top_processes(const std::vector<ProcessUsage>& rows);

struct VolumeSummary {
  std::vector<DiskStatus> disks;
  std::optional<std::uint8_t> disk_pct;
  std::optional<std::uint32_t> disk_free_gb;
  std::optional<std::uint32_t> disk_total_gb;
  bool operator==(const VolumeSummary&) const = default;
};
VolumeSummary summarize_volumes(const std::vector<platform::VolumeInfo>& volumes);

struct AdapterSummary {
  std::vector<AdapterStatus> adapters;
  std::optional<std::string> local_ip;
};
AdapterSummary summarize_adapters(const std::vector<platform::InterfaceInfo>& interfaces);

// `SUDO_USER` when set and valid UTF-8, else `USER` (absent unless valid UTF-8);
// trimmed, absent when blank.
std::optional<std::string> logged_in_user(const std::optional<std::string>& sudo_user,
                                          const std::optional<std::string>& user);

// None when the boot time is unknown; 0 for a boot time in the future.
std::optional<std::uint64_t> uptime_secs(std::int64_t now_secs,
                                         std::optional<std::int64_t> boot_time_secs);

// The TCP rows, then the UDP rows, ordered by port (stable) and cut at 200.
std::vector<ListeningPort> merge_open_ports(std::vector<ListeningPort> tcp,
                                            std::vector<ListeningPort> udp);

// The sockets of one `lsof -nP` listing (header line first), each (port, pid) once,
// ordered by port and cut at 200. `proto` is copied into every row.
std::vector<ListeningPort> parse_lsof_listeners(std::string_view output, std::string_view proto);

}  // namespace tarvexo::inventory
