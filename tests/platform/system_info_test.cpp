#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvexo::platform {
namespace {
namespace fs = std::filesystem;
using test::write_text_file;

// "pid (comm) state ppid ..." with utime, stime and starttime where the kernel puts
// them (fields 14, 15 and 22).
std::string pid_stat(std::uint32_t pid, std::string_view comm, std::uint32_t ppid,
                     std::uint64_t utime, std::uint64_t stime, std::uint64_t start) {
  return std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid) +
         " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 250 0\n";
}

std::string cpu_stat(std::uint64_t busy_each, std::uint64_t idle_each) {
  // Two processors; the aggregate line is the sum.
  auto line = [](std::string_view name, std::uint64_t busy, std::uint64_t idle) {
    return std::string(name) + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
           " 0 0 0 0 0 0\n";
  };
  return line("cpu ", busy_each * 2, idle_each * 2) + line("cpu0", busy_each, idle_each) +
         line("cpu1", busy_each, idle_each) + "intr 1\nbtime 1700000000\nprocesses 9\n";
}

struct ProcFixture {
  test::TempDir dir;
  fs::path proc = dir / "proc";

  ProcFixture() {
    write_text_file(proc / "cpuinfo",
                    "processor\t: 0\nmodel name\t: Test CPU @ 2.40GHz \ncpu MHz\t\t: 2400.125\n\n"
                    "processor\t: 1\nmodel name\t: Test CPU @ 2.40GHz \ncpu MHz\t\t: 3100.000\n\n");
    write_text_file(proc / "meminfo",
                    "MemTotal:       16000 kB\nMemFree:         1000 kB\n"
                    "MemAvailable:    4000 kB\nSwapTotal:       2000 kB\nSwapFree:         500 kB\n");
    write_text_file(proc / "stat", cpu_stat(100, 900));
    write_process(1, "init", 0, 10, 5, 1);
    write_text_file(proc / "1" / "cmdline", std::string("/sbin/init\0splash\0", 18));
    write_text_file(proc / "1" / "status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\nVmRSS:\t  2048 kB\n");
    write_text_file(proc / "1" / "io", "rchar: 9\nread_bytes: 4096\nwrite_bytes: 1024\n");
    fs::create_symlink("/sbin/init", proc / "1" / "exe");
    // A name with blanks and a parenthesis; a kernel thread without rss, io or exe.
    write_process(42, "tricky) name", 1, 0, 0, 500);
    write_text_file(proc / "42" / "status", "Name:\tkworker\nUid:\t501\t0\t0\t0\n");
    write_text_file(proc / "self" / "mounts", "");
    write_text_file(proc / "sys" / "x", "");
  }

  void write_process(std::uint32_t pid, std::string_view comm, std::uint32_t ppid,
                     std::uint64_t utime, std::uint64_t stime, std::uint64_t start) {
    write_text_file(proc / std::to_string(pid) / "stat", pid_stat(pid, comm, ppid, utime, stime, start));
  }
};

const ProcessInfo& find(const SystemInfo& info, std::uint32_t pid) {
  auto it = std::ranges::find(info.processes, pid, &ProcessInfo::pid);
  EXPECT_NE(it, info.processes.end()) << pid;
  return *it;
}

TEST(SystemInfoLinux, ReadsAFixtureTreeExactly) {
  ProcFixture f;
  SystemInfo info = make_system_info(f.proc);
  refresh_processors(info);
  refresh_memory(info);
  refresh_processes(info);

  ASSERT_EQ(info.processors.size(), 2u);
  EXPECT_EQ(info.processors[0].brand, "Test CPU @ 2.40GHz ");
  EXPECT_EQ(info.processors[0].mhz, 2400u);
  EXPECT_EQ(info.processors[1].mhz, 3100u);
  EXPECT_EQ(info.global_cpu_pct, 0);
  EXPECT_EQ(info.memory.total_bytes, 16000u * 1024);
  EXPECT_EQ(info.memory.used_bytes, 12000u * 1024);
  EXPECT_EQ(info.memory.swap_total_bytes, 2000u * 1024);
  EXPECT_EQ(info.memory.swap_free_bytes, 500u * 1024);
  EXPECT_EQ(boot_time_secs(f.proc), 1700000000);

  ASSERT_EQ(info.processes.size(), 2u);
  const ProcessInfo& init = info.processes[0];
  EXPECT_EQ(init.pid, 1u);
  EXPECT_EQ(init.ppid, 0u);
  EXPECT_EQ(init.name, "init");
  EXPECT_EQ(init.exe, fs::path("/sbin/init"));
  EXPECT_EQ(init.argv, (std::vector<std::string>{"/sbin/init", "splash"}));
  EXPECT_EQ(init.uid, 0u);
  EXPECT_EQ(init.rss_bytes, 2048u * 1024);
  EXPECT_EQ(init.cpu_pct, 0);
  EXPECT_EQ(init.read_bytes, 0u);

  const ProcessInfo& worker = info.processes[1];
  EXPECT_EQ(worker.name, "tricky) name");
  EXPECT_EQ(worker.ppid, 1u);
  EXPECT_EQ(worker.uid, 501u);
  EXPECT_FALSE(worker.exe);
  EXPECT_TRUE(worker.argv.empty());
  EXPECT_EQ(worker.rss_bytes, 0u);

  // Second sample: each processor ran 100 more ticks of 400; init used 50 ticks of
  // one processor's 400 and read and wrote more; pid 42 is a new process now.
  write_text_file(f.proc / "stat", cpu_stat(200, 1200));
  f.write_process(1, "init", 0, 40, 25, 1);
  write_text_file(f.proc / "1" / "io", "read_bytes: 14096\nwrite_bytes: 3072\n");
  f.write_process(42, "tricky) name", 1, 90, 0, 777);
  refresh_processors(info);
  refresh_processes(info);
  EXPECT_DOUBLE_EQ(info.global_cpu_pct, 25.0);
  EXPECT_DOUBLE_EQ(find(info, 1).cpu_pct, 12.5);
  EXPECT_EQ(find(info, 1).read_bytes, 10000u);
  EXPECT_EQ(find(info, 1).written_bytes, 2048u);
  EXPECT_EQ(find(info, 42).cpu_pct, 0) << "a reused pid starts afresh";

  // A process that is gone is gone; one that cannot be parsed is skipped.
  fs::remove_all(f.proc / "42");
  write_text_file(f.proc / "43" / "stat", "43 no parentheses\n");
  refresh_processes(info);
  ASSERT_EQ(info.processes.size(), 1u);
  EXPECT_EQ(info.processes[0].pid, 1u);
}

TEST(SystemInfoLinux, ANameThatLooksLikeTheFieldsAfterItIsKeptWhole) {
  // Any user names a process: this one imitates the state and parent fields.
  ProcFixture f;
  f.write_process(77, "x) R 1 2 3", 1, 40, 2, 900);
  write_text_file(f.proc / "77" / "status", "VmRSS:\t  4096 kB\n");
  SystemInfo info = make_system_info(f.proc);
  refresh_processes(info);
  const ProcessInfo& tricky = find(info, 77);
  EXPECT_EQ(tricky.name, "x) R 1 2 3");
  EXPECT_EQ(tricky.ppid, 1u);
  EXPECT_EQ(tricky.rss_bytes, 4096u * 1024);
  EXPECT_EQ(program_name(tricky), "x) R 1 2 3");
}

TEST(SystemInfoLinux, ReadsOneProcessAlone) {
  ProcFixture f;
  const SystemInfo info = make_system_info(f.proc);
  const auto init = read_process(info, 1);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->name, "init");
  EXPECT_EQ(init->exe, fs::path("/sbin/init"));
  EXPECT_EQ(init->rss_bytes, 2048u * 1024);
  EXPECT_EQ(program_name(*init), "init");
  EXPECT_FALSE(read_process(info, 999));
  EXPECT_FALSE(read_process(info, 0));
}

TEST(SystemInfoLinux, MissingFilesLeaveFiguresEmpty) {
  test::TempDir empty;
  SystemInfo info = make_system_info(empty.path());
  refresh_processors(info);
  refresh_memory(info);
  refresh_processes(info);
  EXPECT_TRUE(info.processors.empty());
  EXPECT_EQ(info.memory.total_bytes, 0u);
  EXPECT_TRUE(info.processes.empty());
  EXPECT_FALSE(boot_time_secs(empty.path()));
  EXPECT_TRUE(list_volumes(empty.path()).empty());
}

TEST(SystemInfoLinux, VolumesAreTheBlockDeviceMountsThatCanBeMeasured) {
  test::TempDir dir;
  const fs::path spaced = dir / "with space";
  fs::create_directories(spaced);
  write_text_file(dir / "proc" / "self" / "mounts",
                  "/dev/sda1 / ext4 rw 0 0\n"
                  "tmpfs /tmp tmpfs rw 0 0\n"
                  "/dev/sdb1 /no/such/mount ext4 rw 0 0\n"
                  "/dev/sda1 / ext4 rw 0 0\n"
                  "/dev/loop7 " + dir.path().string() + "/with\\040space xfs rw 0 0\n");
  const auto volumes = list_volumes(dir / "proc");
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].name, "/dev/sda1");
  EXPECT_EQ(volumes[0].mount_point, fs::path("/"));
  EXPECT_EQ(volumes[0].fs_type, "ext4");
  EXPECT_GT(volumes[0].total_bytes, 0u);
  EXPECT_LE(volumes[0].available_bytes, volumes[0].total_bytes);
  EXPECT_EQ(volumes[1].name, "/dev/loop7");
  EXPECT_EQ(volumes[1].mount_point, spaced);
  EXPECT_EQ(volumes[1].fs_type, "xfs");
}

TEST(SystemInfoLinux, FindsThisProcessInTheRealTable) {
  SystemInfo info = make_system_info();
  refresh_processors(info);
  refresh_memory(info);
  refresh_processes(info);
  EXPECT_FALSE(info.processors.empty());
  EXPECT_GT(info.memory.total_bytes, info.memory.used_bytes);

  const ProcessInfo& self = find(info, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(self.ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self.uid, ::getuid());
  EXPECT_EQ(self.exe, fs::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(self.argv.empty());
  EXPECT_EQ(fs::path(self.argv[0]).filename(), self.exe->filename());
  EXPECT_EQ(self.name, self.exe->filename().string().substr(0, 15));
  EXPECT_GT(self.rss_bytes, 0u);

  const auto boot = boot_time_secs();
  ASSERT_TRUE(boot);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, now);
}

TEST(SystemInfoLinux, ListsTheLoopbackInterface) {
  const auto interfaces = list_interfaces();
  auto lo = std::ranges::find(interfaces, std::string("lo"), &InterfaceInfo::name);
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(std::ranges::any_of(lo->addresses, [](const auto& a) { return a.is_loopback(); }));
}

}  // namespace
}  // namespace tarvexo::platform
