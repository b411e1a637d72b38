#pragma once
// The machine's live figures: processors, memory and swap, the process table,
// volumes, network interfaces and the boot time.
//
// A `SystemInfo` keeps the counters of its previous refresh, so processor usage and
// per-process CPU and I/O are deltas between two refreshes of the same state. The
// first refresh of a fresh state gives zero for every delta. Reading never fails as a
// whole: a value that cannot be read is left at zero or absent, a process that ends
// while it is being read is left out.
//
// Users: the status snapshot and the performance sampler (usage), the inventory and
// the compliance checks (the process table with parents, paths, arguments and users),
// software metering (names and paths of running programs).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarvexo::platform {

struct ProcessorInfo {
  // The brand text as the system gives it, untrimmed.
  std::string brand;
  // The current clock; 0 when unknown.
  std::uint64_t mhz = 0;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;
  // The short command name the kernel keeps, as raw bytes (not always UTF-8).
  std::string name;
  // The executable's path; absent when it cannot be read (kernel threads, no right).
  std::optional<std::filesystem::path> exe;
  // The argument list as raw bytes; empty when it cannot be read.
  std::vector<std::string> argv;
  // The real user id.
  std::optional<std::uint32_t> uid;
  // CPU time since the previous refresh, in percent of one processor: may exceed 100
  // on several processors. 0 at the first refresh that sees the process.
  double cpu_pct = 0;
  std::uint64_t rss_bytes = 0;
  // Storage bytes read and written since the previous refresh.
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
};

struct VolumeInfo {
  // The volume's name: its device.
  std::string name;
  std::string fs_type;
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  // What an unprivileged writer may still use.
  std::uint64_t available_bytes = 0;
};

struct InterfaceInfo {
  std::string name{};
  // All zero when the interface has none.
  std::array<std::uint8_t, 6> mac{};
  // In the order the system lists them.
  std::vector<boost::asio::ip::address> addresses{};
};

// The counters a refresh keeps for the next one, in the backend's own units.
struct ProcessCounters {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
  // Tells a reused pid from the process seen before.
  std::uint64_t start_ticks = 0;
};

struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct SystemInfo {
  // Where the process file system is read (Linux): `system_path("/proc")` unless a
  // test gives a fixture tree.
  std::filesystem::path proc_dir;

  std::vector<ProcessorInfo> processors;
  // Usage of all processors together between the last two processor refreshes,
  // 0 to 100.
  double global_cpu_pct = 0;
  MemoryInfo memory;
  // In the system's listing order (ascending pid here).
  std::vector<ProcessInfo> processes;

  // Kept between refreshes.
  std::optional<CpuTicks> previous_cpu;
  std::optional<CpuTicks> previous_process_cpu;
  std::unordered_map<std::uint32_t, ProcessCounters> previous_processes;
};

// A fresh state reading the system's own process file system.
SystemInfo make_system_info();
SystemInfo make_system_info(std::filesystem::path proc_dir);

// Processors with their brand, clock and the global usage since the previous call.
void refresh_processors(SystemInfo& info);
// Memory and swap.
void refresh_memory(SystemInfo& info);
// The whole process table with the per-process deltas since the previous call.
void refresh_processes(SystemInfo& info);

// One process as the table would list it, without the deltas (CPU, I/O): for a caller
// that needs only that pid. None when there is no such process.
std::optional<ProcessInfo> read_process(const SystemInfo& info, std::uint32_t pid);

// The name a user knows the program by, as raw bytes. Linux: the base name of the
// executable, else of the first argument, else the kernel's short name, which is cut
// to 15 bytes and so the last resort. macOS: the process table's own name, which is
// already the program's.
std::string program_name(const ProcessInfo& process);

// Block-device volumes, each mount point once, in mount order.
std::vector<VolumeInfo> list_volumes();
// As above, from the mount table under `proc_dir` ("self/mounts").
std::vector<VolumeInfo> list_volumes(const std::filesystem::path& proc_dir);
// Interfaces in the system's order, each with its hardware and IP addresses.
std::vector<InterfaceInfo> list_interfaces();
// Seconds since the Unix epoch at boot; none when it cannot be read.
std::optional<std::int64_t> boot_time_secs();
std::optional<std::int64_t> boot_time_secs(const std::filesystem::path& proc_dir);

}  // namespace tarvexo::platform
