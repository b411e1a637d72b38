#include <ifaddrs.h>
#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <net/if_dl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/proc_info.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/system_info.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::platform {
namespace fs = std::filesystem;
namespace {

template <class T>
std::optional<T> sysctl_value(const char* name) {
  T value{};
  std::size_t size = sizeof value;
  if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

std::string sysctl_text(const char* name) {
  std::size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  std::string text(size, '\0');
  if (::sysctlbyname(name, text.data(), &size, nullptr, 0) != 0) return {};
  text.resize(std::min(size, text.size()));
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Per-processor tick counters of the kernel, summed.
struct ProcessorTicks {
  std::size_t processors = 0;
  CpuTicks all;
};

std::optional<ProcessorTicks> processor_ticks() {
  natural_t count = 0;
  processor_info_array_t info = nullptr;
  mach_msg_type_number_t info_count = 0;
  if (::host_processor_info(::mach_host_self(), PROCESSOR_CPU_LOAD_INFO, &count, &info,
                            &info_count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  ProcessorTicks ticks;
  ticks.processors = count;
  const auto* load = reinterpret_cast<const processor_cpu_load_info_data_t*>(info);
  for (natural_t i = 0; i < count; ++i) {
    const auto& cpu = load[i].cpu_ticks;
    const std::uint64_t busy = std::uint64_t{cpu[CPU_STATE_USER]} + cpu[CPU_STATE_SYSTEM] +
                               cpu[CPU_STATE_NICE];
    ticks.all.busy += busy;
    ticks.all.total += busy + cpu[CPU_STATE_IDLE];
  }
  ::vm_deallocate(::mach_task_self(), reinterpret_cast<vm_address_t>(info),
                  info_count * sizeof(integer_t));
  return ticks;
}

std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

double share_pct(double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0; }

// The argument list from the kernel's argument area: argc, the executable path, NUL
// padding, then the arguments.
std::vector<std::string> process_arguments(pid_t pid) {
  static const int kMaxArgs = [] {
    int value = 0;
    std::size_t size = sizeof value;
    int mib[2] = {CTL_KERN, KERN_ARGMAX};
    return ::sysctl(mib, 2, &value, &size, nullptr, 0) == 0 ? value : 262144;
  }();
  std::string area(static_cast<std::size_t>(kMaxArgs), '\0');
  std::size_t size = area.size();
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, area.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  int argc = 0;
  std::memcpy(&argc, area.data(), sizeof argc);
  std::string_view rest(area.data() + sizeof argc, size - sizeof argc);
  const auto path_end = rest.find('\0');
  if (path_end == std::string_view::npos) return {};
  rest.remove_prefix(path_end);
  std::vector<std::string> argv;
  while (static_cast<int>(argv.size()) < argc) {
    const auto start = rest.find_first_not_of('\0');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return argv;
}

}  // namespace

SystemInfo make_system_info() { return make_system_info(system_path("/proc")); }

SystemInfo make_system_info(fs::path proc_dir) {
  SystemInfo info;
  // No process file system here; kept for the shared record.
  info.proc_dir = std::move(proc_dir);
  return info;
}

void refresh_processors(SystemInfo& info) {
  const auto ticks = processor_ticks();
  if (!ticks) {
    info.processors.clear();
    return;
  }
  const std::string brand = sysctl_text("machdep.cpu.brand_string");
  const std::uint64_t hz = sysctl_value<std::uint64_t>("hw.cpufrequency").value_or(0);
  info.processors.assign(ticks->processors, ProcessorInfo{brand, hz / 1000000});
  info.global_cpu_pct = 0;
  if (info.previous_cpu) {
    info.global_cpu_pct = std::clamp(
        share_pct(static_cast<double>(delta(ticks->all.busy, info.previous_cpu->busy)),
                  static_cast<double>(delta(ticks->all.total, info.previous_cpu->total))),
        0.0, 100.0);
  }
  info.previous_cpu = ticks->all;
}

void refresh_memory(SystemInfo& info) {
  info.memory = {};
  const std::uint64_t total = sysctl_value<std::uint64_t>("hw.memsize").value_or(0);
  info.memory.total_bytes = total;
  vm_statistics64_data_t stats{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  vm_size_t page_size = 0;
  if (::host_page_size(::mach_host_self(), &page_size) == KERN_SUCCESS &&
      ::host_statistics64(::mach_host_self(), HOST_VM_INFO64,
                          reinterpret_cast<host_info64_t>(&stats), &count) == KERN_SUCCESS) {
    const std::uint64_t available =
        (std::uint64_t{stats.free_count} + stats.inactive_count + stats.speculative_count) * page_size;
    info.memory.used_bytes = total > available ? total - available : 0;
  }
  if (const auto swap = sysctl_value<xsw_usage>("vm.swapusage")) {
    info.memory.swap_total_bytes = swap->xsu_total;
    info.memory.swap_free_bytes = swap->xsu_avail;
  }
}

std::string program_name(const ProcessInfo& process) { return process.name; }

std::optional<ProcessInfo> read_process(const SystemInfo&, std::uint32_t pid) {
  const auto id = static_cast<pid_t>(pid);
  proc_bsdinfo bsd{};
  if (::proc_pidinfo(id, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != sizeof bsd) return std::nullopt;
  ProcessInfo process;
  process.pid = pid;
  process.ppid = bsd.pbi_ppid;
  process.uid = bsd.pbi_ruid;
  process.name = bsd.pbi_name[0] != '\0' ? std::string(bsd.pbi_name) : std::string(bsd.pbi_comm);
  proc_taskinfo task{};
  if (::proc_pidinfo(id, PROC_PIDTASKINFO, 0, &task, sizeof task) == sizeof task) {
    process.rss_bytes = task.pti_resident_size;
  }
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(id, path, sizeof path) > 0) process.exe = fs::path(path);
  process.argv = process_arguments(id);
  return process;
}

void refresh_processes(SystemInfo& info) {
  // Process times are compared with the time one processor had meanwhile, taken from
  // the kernel's ticks like the global usage.
  const auto ticks = processor_ticks();
  const std::size_t processors = std::max<std::size_t>(ticks ? ticks->processors : 1, 1);
  double processor_ns = 0;
  if (ticks && info.previous_process_cpu) {
    const double tick_ns = 1e9 / static_cast<double>(std::max(::sysconf(_SC_CLK_TCK), 1L));
    processor_ns = static_cast<double>(delta(ticks->all.total, info.previous_process_cpu->total)) /
                   static_cast<double>(processors) * tick_ns;
  }
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t value{1, 1};
    ::mach_timebase_info(&value);
    return value;
  }();

  const int count = ::proc_listallpids(nullptr, 0);
  std::vector<pid_t> pids(static_cast<std::size_t>(std::max(count, 0)) + 64);
  const int listed = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(static_cast<std::size_t>(std::max(listed, 0)));
  std::ranges::sort(pids);

  std::vector<ProcessInfo> processes;
  std::unordered_map<std::uint32_t, ProcessCounters> counters;
  for (const pid_t pid : pids) {
    proc_bsdinfo bsd{};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != sizeof bsd) continue;
    ProcessInfo process;
    ProcessCounters now;
    process.pid = static_cast<std::uint32_t>(pid);
    process.ppid = bsd.pbi_ppid;
    process.uid = bsd.pbi_ruid;
    process.name = bsd.pbi_name[0] != '\0' ? std::string(bsd.pbi_name) : std::string(bsd.pbi_comm);
    now.start_ticks = bsd.pbi_start_tvsec * 1000000 + bsd.pbi_start_tvusec;

    proc_taskinfo task{};
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) == sizeof task) {
      process.rss_bytes = task.pti_resident_size;
      now.cpu_ticks = (task.pti_total_user + task.pti_total_system) * timebase.numer / timebase.denom;
    }
    rusage_info_v2 usage{};
    if (::proc_pid_rusage(pid, RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&usage)) == 0) {
      now.read_bytes = usage.ri_diskio_bytesread;
      now.written_bytes = usage.ri_diskio_byteswritten;
    }
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (::proc_pidpath(pid, path, sizeof path) > 0) process.exe = fs::path(path);
    process.argv = process_arguments(pid);

    const auto before = info.previous_processes.find(process.pid);
    if (before != info.previous_processes.end() && before->second.start_ticks == now.start_ticks) {
      process.cpu_pct =
          share_pct(static_cast<double>(delta(now.cpu_ticks, before->second.cpu_ticks)), processor_ns);
      process.read_bytes = delta(now.read_bytes, before->second.read_bytes);
      process.written_bytes = delta(now.written_bytes, before->second.written_bytes);
    }
    counters.emplace(process.pid, now);
    processes.push_back(std::move(process));
  }
  info.processes = std::move(processes);
  info.previous_processes = std::move(counters);
  if (ticks) info.previous_process_cpu = ticks->all;
}

std::vector<VolumeInfo> list_volumes() { return list_volumes(system_path("/proc")); }

std::vector<VolumeInfo> list_volumes(const fs::path&) {
  std::vector<VolumeInfo> volumes;
  const int count = ::getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count <= 0) return volumes;
  std::vector<struct statfs> mounts(static_cast<std::size_t>(count));
  const int listed = ::getfsstat(mounts.data(), static_cast<int>(mounts.size() * sizeof(struct statfs)),
                                 MNT_NOWAIT);
  for (int i = 0; i < listed; ++i) {
    const struct statfs& mount = mounts[static_cast<std::size_t>(i)];
    if ((mount.f_flags & MNT_LOCAL) == 0 || (mount.f_flags & MNT_DONTBROWSE) != 0) continue;
    volumes.push_back(VolumeInfo{
        .name = mount.f_mntfromname,
        .fs_type = mount.f_fstypename,
        .mount_point = mount.f_mntonname,
        .total_bytes = static_cast<std::uint64_t>(mount.f_blocks) * mount.f_bsize,
        .available_bytes = static_cast<std::uint64_t>(mount.f_bavail) * mount.f_bsize,
    });
  }
  return volumes;
}

std::vector<InterfaceInfo> list_interfaces() {
  std::vector<InterfaceInfo> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return interfaces;
  auto entry_for = [&](const char* name) -> InterfaceInfo& {
    auto found = std::ranges::find(interfaces, std::string_view(name), &InterfaceInfo::name);
    if (found != interfaces.end()) return *found;
    interfaces.push_back(InterfaceInfo{.name = name});
    return interfaces.back();
  };
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr) continue;
    InterfaceInfo& interface = entry_for(item->ifa_name);
    const sockaddr* address = item->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_LINK) {
      const auto* link = reinterpret_cast<const sockaddr_dl*>(address);
      if (link->sdl_alen == interface.mac.size()) {
        std::memcpy(interface.mac.data(), LLADDR(link), interface.mac.size());
      }
    } else if (address->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      interface.addresses.emplace_back(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (address->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      interface.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::optional<std::int64_t> boot_time_secs() {
  const auto boot = sysctl_value<timeval>("kern.boottime");
  if (!boot) return std::nullopt;
  return boot->tv_sec;
}

std::optional<std::int64_t> boot_time_secs(const fs::path&) { return boot_time_secs(); }

}  // namespace tarvexo::platform
