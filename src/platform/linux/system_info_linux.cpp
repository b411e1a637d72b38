#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "foundation/file_io.hpp"
#include "platform/system_info.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::platform {
namespace fs = std::filesystem;
namespace {

// Every file read here is a short kernel text; a command line is the longest.
constexpr std::size_t kMaxProcFileBytes = 65536;
constexpr std::size_t kMaxCmdlineBytes = 131072;
// A few kilobytes per processor, and the mount table of a busy host.
constexpr std::size_t kMaxCpuinfoBytes = 4 << 20;
constexpr std::size_t kMaxMountsBytes = 4 << 20;

// Reads a small kernel file into `out`, reusing its room. The process file system
// reports no sizes, so the file is read until its end or the cap.
bool read_proc_file(const char* path, std::string& out, std::size_t cap) {
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return false;
  out.clear();
  std::size_t used = 0;
  while (used < cap) {
    if (out.size() < used + 4096) out.resize(std::min(cap, used + 4096));
    const ssize_t n = ::read(file.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

bool read_proc_file(const fs::path& path, std::string& out, std::size_t cap) {
  return read_proc_file(path.c_str(), out, cap);
}

template <class T>
std::optional<T> leading_number(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The value after "key:" on the line that starts with it.
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

struct StatFile {
  std::optional<CpuTicks> all;
  std::size_t processors = 0;
  std::optional<std::int64_t> boot_time;
};

StatFile parse_stat_file(std::string_view text) {
  StatFile stat;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("cpu ")) {
      const auto fields = split_blank(line.substr(4));
      // user nice system idle iowait irq softirq steal; guest time is inside user.
      CpuTicks ticks;
      std::uint64_t idle = 0;
      for (std::size_t i = 0; i < fields.size() && i < 8; ++i) {
        const auto value = leading_number<std::uint64_t>(fields[i]).value_or(0);
        ticks.total += value;
        if (i == 3 || i == 4) idle += value;
      }
      ticks.busy = ticks.total - idle;
      stat.all = ticks;
    } else if (line.starts_with("cpu") && line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
      ++stat.processors;
    } else if (line.starts_with("btime ")) {
      stat.boot_time = leading_number<std::int64_t>(line.substr(6));
    }
  }
  return stat;
}

std::vector<ProcessorInfo> parse_cpuinfo(std::string_view text, std::size_t count) {
  std::vector<ProcessorInfo> found;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    key = key.substr(0, key.find_last_not_of(" \t") + 1);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (key == "processor") {
      found.emplace_back();
    } else if (found.empty()) {
      continue;
    } else if (key == "model name") {
      found.back().brand = std::string(value);
    } else if (key == "cpu MHz") {
      found.back().mhz = leading_number<std::uint64_t>(value).value_or(0);
    }
  }
  found.resize(count);
  return found;
}

std::optional<StatFile> read_stat_file(const fs::path& proc_dir, std::string& buffer) {
  if (!read_proc_file(proc_dir / "stat", buffer, kMaxProcFileBytes)) return std::nullopt;
  return parse_stat_file(buffer);
}

double share_pct(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold
// blanks and parentheses: the name ends at the last ")".
struct PidStat {
  std::string name;
  std::uint32_t ppid = 0;
  std::uint64_t cpu_ticks = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<PidStat> parse_pid_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  PidStat stat;
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  const auto fields = split_blank(text.substr(close + 1));
  // fields[0] is the state (field 3 of the kernel's numbering).
  constexpr std::size_t kPpid = 1, kUtime = 11, kStime = 12, kStartTime = 19;
  if (fields.size() <= kStartTime) return std::nullopt;
  stat.ppid = leading_number<std::uint32_t>(fields[kPpid]).value_or(0);
  stat.cpu_ticks = leading_number<std::uint64_t>(fields[kUtime]).value_or(0) +
                   leading_number<std::uint64_t>(fields[kStime]).value_or(0);
  stat.start_ticks = leading_number<std::uint64_t>(fields[kStartTime]).value_or(0);
  return stat;
}

std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> argv;
  if (bytes.ends_with('\0')) bytes.remove_suffix(1);
  if (bytes.empty()) return argv;
  std::size_t at = 0;
  while (true) {
    const auto end = bytes.find('\0', at);
    argv.emplace_back(bytes.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return argv;
}

std::vector<std::uint32_t> list_pids(const fs::path& proc_dir) {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir(proc_dir.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(dir);
  std::ranges::sort(pids);
  return pids;
}

struct ProcessReader {
  const fs::path& proc_dir;
  std::string buffer;
  std::string path;

  const char* file_of(std::uint32_t pid, std::string_view file) {
    path.assign(proc_dir.native());
    path += '/';
    path += std::to_string(pid);
    path += '/';
    path += file;
    return path.c_str();
  }

  // None when the process ended before its stat file was read.
  std::optional<std::pair<ProcessInfo, ProcessCounters>> read(std::uint32_t pid) {
    if (!read_proc_file(file_of(pid, "stat"), buffer, kMaxProcFileBytes)) return std::nullopt;
    auto stat = parse_pid_stat(buffer);
    if (!stat) return std::nullopt;
    ProcessInfo process;
    ProcessCounters counters;
    process.pid = pid;
    process.ppid = stat->ppid;
    process.name = std::move(stat->name);
    counters.cpu_ticks = stat->cpu_ticks;
    counters.start_ticks = stat->start_ticks;

    if (read_proc_file(file_of(pid, "status"), buffer, kMaxProcFileBytes)) {
      if (auto uid = keyed_value(buffer, "Uid")) process.uid = leading_number<std::uint32_t>(*uid);
      if (auto rss = keyed_value(buffer, "VmRSS")) {
        process.rss_bytes = leading_number<std::uint64_t>(*rss).value_or(0) * 1024;
      }
    }
    if (read_proc_file(file_of(pid, "io"), buffer, kMaxProcFileBytes)) {
      if (auto read = keyed_value(buffer, "read_bytes")) {
        counters.read_bytes = leading_number<std::uint64_t>(*read).value_or(0);
      }
      if (auto written = keyed_value(buffer, "write_bytes")) {
        counters.written_bytes = leading_number<std::uint64_t>(*written).value_or(0);
      }
    }
    if (read_proc_file(file_of(pid, "cmdline"), buffer, kMaxCmdlineBytes)) {
      process.argv = split_cmdline(buffer);
    }
    // readlink straight away: the library's form first asks lstat for a size the
    // process file system does not give.
    std::array<char, PATH_MAX> target;
    const ssize_t length = ::readlink(file_of(pid, "exe"), target.data(), target.size());
    if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
      process.exe = fs::path(std::string(target.data(), static_cast<std::size_t>(length)));
    }
    return std::pair{std::move(process), counters};
  }
};

std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Mount fields escape blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

SystemInfo make_system_info() { return make_system_info(system_path("/proc")); }

SystemInfo make_system_info(fs::path proc_dir) {
  SystemInfo info;
  info.proc_dir = std::move(proc_dir);
  return info;
}

void refresh_processors(SystemInfo& info) {
  std::string buffer;
  auto stat = read_stat_file(info.proc_dir, buffer);
  if (!stat) {
    info.processors.clear();
    return;
  }
  std::string cpuinfo;
  read_proc_file(info.proc_dir / "cpuinfo", cpuinfo, kMaxCpuinfoBytes);
  info.processors = parse_cpuinfo(cpuinfo, stat->processors);
  info.global_cpu_pct = 0;
  if (stat->all && info.previous_cpu) {
    info.global_cpu_pct = std::clamp(share_pct(delta(stat->all->busy, info.previous_cpu->busy),
                                               delta(stat->all->total, info.previous_cpu->total)),
                                     0.0, 100.0);
  }
  if (stat->all) info.previous_cpu = stat->all;
}

void refresh_memory(SystemInfo& info) {
  std::string text;
  info.memory = {};
  if (!read_proc_file(info.proc_dir / "meminfo", text, kMaxProcFileBytes)) return;
  auto kib = [&](std::string_view key) -> std::uint64_t {
    auto value = keyed_value(text, key);
    return value ? leading_number<std::uint64_t>(*value).value_or(0) * 1024 : 0;
  };
  const std::uint64_t total = kib("MemTotal");
  const std::uint64_t available = kib("MemAvailable");
  info.memory.total_bytes = total;
  info.memory.used_bytes = total > available ? total - available : 0;
  info.memory.swap_total_bytes = kib("SwapTotal");
  info.memory.swap_free_bytes = kib("SwapFree");
}

std::string program_name(const ProcessInfo& process) {
  // The kernel marks the link of an executable replaced while it runs (an update)
  // with this suffix; the program is still the one of that name.
  constexpr std::string_view kReplacedMark = " (deleted)";
  if (process.exe) {
    std::string path = process.exe->native();
    if (path.ends_with(kReplacedMark)) path.resize(path.size() - kReplacedMark.size());
    std::string base = fs::path(path).filename().native();
    if (!base.empty()) return base;
  }
  if (!process.argv.empty()) {
    std::string base = fs::path(process.argv.front()).filename().native();
    if (!base.empty()) return base;
  }
  return process.name;
}

void refresh_processes(SystemInfo& info) {
  std::string buffer;
  const auto stat = read_stat_file(info.proc_dir, buffer);
  const std::size_t processor_count = std::max<std::size_t>(stat ? stat->processors : 1, 1);
  // A process's ticks are compared with the ticks one processor had meanwhile.
  std::uint64_t ticks_per_processor = 0;
  if (stat && stat->all && info.previous_process_cpu) {
    ticks_per_processor = delta(stat->all->total, info.previous_process_cpu->total) / processor_count;
  }

  ProcessReader reader{info.proc_dir, {}, {}};
  std::vector<ProcessInfo> processes;
  std::unordered_map<std::uint32_t, ProcessCounters> counters;
  const auto pids = list_pids(info.proc_dir);
  processes.reserve(pids.size());
  counters.reserve(pids.size());
  for (const std::uint32_t pid : pids) {
    auto read = reader.read(pid);
    if (!read) continue;
    auto& [process, now] = *read;
    const auto before = info.previous_processes.find(pid);
    if (before != info.previous_processes.end() && before->second.start_ticks == now.start_ticks) {
      process.cpu_pct = share_pct(delta(now.cpu_ticks, before->second.cpu_ticks), ticks_per_processor);
      process.read_bytes = delta(now.read_bytes, before->second.read_bytes);
      process.written_bytes = delta(now.written_bytes, before->second.written_bytes);
    }
    counters.emplace(pid, now);
    processes.push_back(std::move(process));
  }
  info.processes = std::move(processes);
  info.previous_processes = std::move(counters);
  if (stat && stat->all) info.previous_process_cpu = stat->all;
}

std::optional<ProcessInfo> read_process(const SystemInfo& info, std::uint32_t pid) {
  ProcessReader reader{info.proc_dir, {}, {}};
  auto read = reader.read(pid);
  if (!read) return std::nullopt;
  return std::move(read->first);
}

std::vector<VolumeInfo> list_volumes() { return list_volumes(system_path("/proc")); }

std::vector<VolumeInfo> list_volumes(const fs::path& proc_dir) {
  std::vector<VolumeInfo> volumes;
  std::string text;
  if (!read_proc_file(proc_dir / "self" / "mounts", text, kMaxMountsBytes)) return volumes;
  std::set<std::string> seen_mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const auto fields = split_blank(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (fields.size() < 3 || !fields[0].starts_with("/dev/")) continue;
    VolumeInfo volume;
    volume.name = unescape_mount_field(fields[0]);
    volume.mount_point = unescape_mount_field(fields[1]);
    volume.fs_type = unescape_mount_field(fields[2]);
    if (!seen_mounts.insert(volume.mount_point.native()).second) continue;
    struct statvfs stats {};
    if (::statvfs(volume.mount_point.c_str(), &stats) != 0) continue;
    volume.total_bytes = static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize;
    volume.available_bytes = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
    volumes.push_back(std::move(volume));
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
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      if (link->sll_halen == interface.mac.size()) {
        std::memcpy(interface.mac.data(), link->sll_addr, interface.mac.size());
      }
    } else if (address->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      interface.addresses.emplace_back(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (address->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      // The zone of a link-local address is not part of its text.
      interface.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::optional<std::int64_t> boot_time_secs() { return boot_time_secs(system_path("/proc")); }

std::optional<std::int64_t> boot_time_secs(const fs::path& proc_dir) {
  std::string buffer;
  auto stat = read_stat_file(proc_dir, buffer);
  return stat ? stat->boot_time : std::nullopt;
}

}  // namespace tarvexo::platform
