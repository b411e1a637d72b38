// The status snapshot's cost. `Collection` is one collection on this machine's /proc
// without the 250 ms wait and without lsof: two samples of processors, memory and
// every process, the volumes, the interfaces, the boot time and the pure steps.
// `RawReads` reads the same files the same number of times and parses nothing: the
// floor. Compare their CPU times (target: Collection within 1.5x of RawReads).
// `Selection` runs the row building and the top-process choice over 5000 processes.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "inventory/perf/perf_sampler.hpp"
#include "inventory/system_status.hpp"
#include "platform/system_info.hpp"

namespace {
using namespace tarvexo;

void Collection(benchmark::State& state) {
  for (auto _ : state) {
    inventory::StatusSnapshot snapshot;
    platform::SystemInfo info = platform::make_system_info();
    platform::refresh_processors(info);
    platform::refresh_processes(info);
    platform::refresh_memory(info);
    platform::refresh_processors(info);
    platform::refresh_memory(info);
    platform::refresh_processes(info);
    snapshot.processors = std::move(info.processors);
    snapshot.global_cpu_pct = info.global_cpu_pct;
    snapshot.memory = info.memory;
    snapshot.processes = std::move(info.processes);
    snapshot.elapsed_ms = 250;
    snapshot.volumes = platform::list_volumes();
    snapshot.interfaces = platform::list_interfaces();
    snapshot.boot_time_secs = platform::boot_time_secs();
    snapshot.now_secs = 1'700'000'000;
    benchmark::DoNotOptimize(inventory::status_from_snapshot(snapshot));
  }
}
BENCHMARK(Collection)->Unit(benchmark::kMillisecond);

std::array<char, 65536> buffer;

void read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

void raw_pass(bool with_cpuinfo_and_stat) {
  if (with_cpuinfo_and_stat) {
    read_whole("/proc/stat");
    read_whole("/proc/cpuinfo");
  }
  read_whole("/proc/meminfo");
  read_whole("/proc/stat");
  DIR* dir = ::opendir("/proc");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    for (const char* file : {"/stat", "/status", "/io", "/cmdline"}) read_whole(base + file);
    char target[4096];
    benchmark::DoNotOptimize(::readlink((base + "/exe").c_str(), target, sizeof target));
  }
  ::closedir(dir);
}

void RawReads(benchmark::State& state) {
  for (auto _ : state) {
    raw_pass(true);
    raw_pass(true);
    read_whole("/proc/self/mounts");
    struct statvfs stats {};
    benchmark::DoNotOptimize(::statvfs("/", &stats));
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    read_whole("/proc/stat");
  }
}
BENCHMARK(RawReads)->Unit(benchmark::kMillisecond);

std::vector<platform::ProcessInfo> fake_processes(std::size_t count) {
  std::vector<platform::ProcessInfo> processes(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& p = processes[i];
    p.pid = static_cast<std::uint32_t>(i + 1);
    p.name = "process-" + std::to_string(i);
    p.cpu_pct = static_cast<double>((i * 7919) % 1000) / 10.0;
    p.rss_bytes = ((i * 104729) % 4096) << 20;
    p.read_bytes = (i * 31) % 100000;
  }
  return processes;
}

void Selection(benchmark::State& state) {
  const auto processes = fake_processes(5000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(inventory::choose_top_processes(
        inventory::process_usage_rows(processes, 8, 250)));
  }
}
BENCHMARK(Selection)->Unit(benchmark::kMicrosecond);

void PerfOrderings(benchmark::State& state) {
  const auto processes = fake_processes(5000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        inventory::perf::order_perf_rows(inventory::perf::perf_rows(processes, 8, 10'000)));
  }
}
BENCHMARK(PerfOrderings)->Unit(benchmark::kMicrosecond);

}  // namespace
