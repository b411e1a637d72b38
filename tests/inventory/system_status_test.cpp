#include "inventory/system_status.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "host/files.hpp"
#include "inventory/probe_runner.hpp"

namespace tarvexo::inventory {
namespace {

using platform::InterfaceInfo;
using platform::ProcessInfo;
using platform::VolumeInfo;
namespace ip = boost::asio::ip;

constexpr std::uint64_t kGiB = 1ULL << 30;

ProcessInfo process(std::uint32_t pid, double cpu_of_one, std::uint64_t rss_mb,
                    std::uint64_t io_bytes = 0) {
  ProcessInfo p;
  p.pid = pid;
  p.name = "p" + std::to_string(pid);
  p.cpu_pct = cpu_of_one;
  p.rss_bytes = rss_mb << 20;
  p.read_bytes = io_bytes;
  return p;
}

std::vector<std::uint32_t> pids(const std::vector<ProcessUsage>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& row : rows) out.push_back(row.pid);
  return out;
}

TEST(StatusProcesses, RowsShareTheMachineAndRateTheDisk) {
  ProcessInfo busy = process(7, 350.0, 1536, 1000);
  busy.written_bytes = 1048;
  busy.name = std::string("bad\xff", 4) + std::string(200, 'x');
  const auto rows = process_usage_rows({busy, process(8, 0.04, 0)}, 4, 250);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cpu_pct, 87.5);
  EXPECT_EQ(rows[0].mem_mb, 1536u);
  // 2048 bytes in 250 ms: 8192 bytes a second, 8 KiB.
  EXPECT_EQ(rows[0].disk_kb_s, 8u);
  EXPECT_EQ(rows[0].name.substr(0, 6), "bad\xEF\xBF\xBD");
  EXPECT_EQ(rows[0].name.size(), 3u + 3u + 116u);
  EXPECT_EQ(rows[1].cpu_pct, 0.0);
  // More than all processors cannot be used.
  EXPECT_EQ(process_usage_rows({process(9, 900.0, 0)}, 2, 1)[0].cpu_pct, 100.0);
}

TEST(StatusProcesses, OverSixtyKeepsADiskHeavyIdleOneAndOrdersByCpu) {
  std::vector<ProcessInfo> processes;
  // 70 processes: cpu falls with the pid, memory rises, nobody does I/O...
  for (std::uint32_t pid = 1; pid <= 70; ++pid) {
    processes.push_back(process(pid, 100.0 - pid, 100 + pid));
  }
  // ...except pid 500: no CPU, the least memory, heavy disk.
  processes.push_back(process(500, 0, 1, 50'000'000));
  const auto rows = process_usage_rows(processes, 1, 250);
  const auto top = choose_top_processes(rows);
  ASSERT_EQ(top.size(), kMaxTopProcesses);
  EXPECT_TRUE(std::ranges::is_sorted(top, std::greater<>{}, &ProcessUsage::cpu_pct));
  EXPECT_NE(std::ranges::find(top, 500u, &ProcessUsage::pid), top.end());
  // 12 by CPU (1..12); of the 10 by disk only the heavy one is new; then by memory
  // from the top (70, 69, ... 24) until 60.
  const auto chosen = pids(top);
  for (std::uint32_t pid : {1u, 12u, 24u, 70u}) {
    EXPECT_NE(std::ranges::find(chosen, pid), chosen.end()) << pid;
  }
  for (std::uint32_t pid : {13u, 23u}) EXPECT_EQ(std::ranges::find(chosen, pid), chosen.end()) << pid;
  EXPECT_EQ(top.back().pid, 500u);
}

TEST(StatusProcesses, EqualCpuSharesGoByMemory) {
  const auto top = choose_top_processes(
      process_usage_rows({process(1, 10, 5), process(2, 10, 50), process(3, 20, 1)}, 1, 250));
  EXPECT_EQ(pids(top), (std::vector<std::uint32_t>{3, 2, 1}));
}

VolumeInfo volume(std::string name, std::string mount, std::uint64_t total, double used_share,
                  std::string fs = "apfs") {
  return VolumeInfo{std::move(name), std::move(fs), std::move(mount), total,
                    static_cast<std::uint64_t>(static_cast<double>(total) * (1 - used_share))};
}

TEST(StatusVolumes, Table) {
  const struct {
    const char* name;
    std::vector<VolumeInfo> volumes;
    VolumeSummary expected;
  } cases[] = {
      {"all below 1 GiB: nothing counted, three nulls",
       {volume("a", "/", kGiB - 1, 0.5), volume("b", "/Volumes/b", 1000, 0.1)},
       {}},
      {"500 GB at 70 % wins over 8 GB at 95 %",
       {volume("data", "/Volumes/Data", 500'000'000'000, 0.70),
        volume("small", "/Volumes/Small", 8'000'000'000, 0.95)},
       {{{"/Volumes/Data", "apfs", 500.0, 150.0, 70}, {"/Volumes/Small", "apfs", 8.0, 0.4, 95}},
        70,
        150,
        508}},
      {"only the second class: the fuller one, the earlier on a tie",
       {volume("x", "/Volumes/X", 5 * kGiB, 0.5), volume("y", "/Volumes/Y", 6 * kGiB, 0.5),
        volume("z", "/Volumes/Z", 2 * kGiB, 0.99)},
       {{{"/Volumes/X", "apfs", 5.4, 2.7, 50}, {"/Volumes/Y", "apfs", 6.4, 3.2, 50},
         {"/Volumes/Z", "apfs", 2.1, 0.0, 99}},
        50,
        2,
        13}},
      {"runtime and container mounts anywhere in the path, a repeated name",
       {volume("r", "/private/var/run/x", 20 * kGiB, 0.1), volume("d", "/a/docker/b", 20 * kGiB, 0.1),
        volume("p", "/proc", 20 * kGiB, 0.1), volume("disk1", "/", 20 * kGiB, 0.25, " apfs "),
        volume("disk1", "/System/Volumes/Data", 20 * kGiB, 0.9)},
       {{{"/", "apfs", 21.5, 16.1, 25}}, 25, 16, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_volumes(c.volumes), c.expected);
  }
}

TEST(StatusVolumes, SeventeenGiveSixteenRowsAndCountAll) {
  std::vector<VolumeInfo> volumes;
  for (int i = 0; i < 17; ++i) {
    volumes.push_back(volume("v" + std::to_string(i), "/Volumes/v" + std::to_string(i),
                             2'000'000'000, 0.5, ""));
  }
  volumes.back().available_bytes = 0;
  volumes.back().total_bytes = 5 * kGiB;
  const auto summary = summarize_volumes(volumes);
  EXPECT_EQ(summary.disks.size(), kMaxStatusDisks);
  EXPECT_FALSE(summary.disks[0].fs) << "a blank type is absent";
  EXPECT_EQ(summary.disk_total_gb, 37u);
  // The 17th is not listed but is the primary volume.
  EXPECT_EQ(summary.disk_pct, 100u);
  EXPECT_EQ(summary.disk_free_gb, 0u);
}

InterfaceInfo interface(std::string name, std::array<std::uint8_t, 6> mac,
                        std::vector<std::string> addresses) {
  InterfaceInfo info{.name = std::move(name), .mac = mac, .addresses = {}};
  for (const auto& a : addresses) info.addresses.push_back(ip::make_address(a));
  return info;
}

TEST(StatusAdapters, LocalOnlyAddressesAreLeftOut) {
  const std::array<std::uint8_t, 6> mac{0x00, 0x1b, 0x63, 0xa4, 0x0f, 0xee};
  const auto summary = summarize_adapters({
      interface("lo0", {}, {"127.0.0.1", "::1", "fe80::1"}),
      interface("utun0", {}, {"fe80::abcd", "2001:db8:0:0:0:0:0:1"}),
      interface("en0", mac, {"169.254.3.4", "0.0.0.0", "::", "192.168.1.20", "10.0.0.2"}),
      interface("en1", {}, {"febf::1", "fec0::1"}),
  });
  ASSERT_EQ(summary.adapters.size(), 3u);
  EXPECT_EQ(summary.adapters[0], (AdapterStatus{"utun0", std::nullopt, {"2001:db8::1"}}));
  EXPECT_EQ(summary.adapters[1],
            (AdapterStatus{"en0", "00:1B:63:A4:0F:EE", {"192.168.1.20", "10.0.0.2"}}));
  EXPECT_EQ(summary.adapters[2].ips, (std::vector<std::string>{"fec0::1"})) << "fe80::/10 only";
  EXPECT_EQ(summary.local_ip, "192.168.1.20");
}

TEST(StatusAdapters, AddressesAndAdaptersAreCapped) {
  std::vector<std::string> many;
  for (int i = 1; i <= 10; ++i) many.push_back("10.0.0." + std::to_string(i));
  std::vector<InterfaceInfo> interfaces;
  for (int i = 0; i < 20; ++i) interfaces.push_back(interface("en" + std::to_string(i), {}, many));
  const auto summary = summarize_adapters(interfaces);
  EXPECT_EQ(summary.adapters.size(), kMaxStatusAdapters);
  EXPECT_EQ(summary.adapters[0].ips.size(), kMaxAdapterAddresses);
  EXPECT_EQ(summary.local_ip, "10.0.0.1");
  EXPECT_FALSE(summarize_adapters({}).local_ip);
}

TEST(StatusUser, SudoUserWinsAndABlankOneDoesNotFallBack) {
  const struct {
    std::optional<std::string> sudo_user, user, expected;
  } cases[] = {
      {"  alice \t", "root", "alice"},
      {" ", "root", std::nullopt},
      {std::nullopt, " bob", "bob"},
      {std::string("\xff"), "carol", "carol"},
      {std::nullopt, std::string("\xff"), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::string(130, 'u'), std::nullopt, std::string(120, 'u')},
  };
  for (const auto& c : cases) EXPECT_EQ(logged_in_user(c.sudo_user, c.user), c.expected);
}

TEST(StatusUptime, UnknownBootTimeIsAbsentNotTheClock) {
  EXPECT_EQ(uptime_secs(1'700'000'100, 1'700'000'000), 100u);
  EXPECT_EQ(uptime_secs(1'700'000'000, 1'700'000'100), 0u);
  EXPECT_EQ(uptime_secs(1'700'000'000, std::nullopt), std::nullopt);
}

TEST(StatusSnapshotSteps, MachineFiguresAndNulls) {
  StatusSnapshot snapshot;
  snapshot.processors = {{" Apple M2 Pro ", 3500}, {"other", 0}};
  snapshot.global_cpu_pct = 42.5;
  snapshot.memory = {8ULL << 30, 6ULL << 30, 0, 0};
  snapshot.now_secs = 1000;
  snapshot.boot_time_secs = 400;
  const SystemStatus status = status_from_snapshot(snapshot);
  EXPECT_EQ(status.cpu_pct, 43u);
  EXPECT_EQ(status.cpu_model, "Apple M2 Pro");
  EXPECT_EQ(status.ram_pct, 75u);
  EXPECT_EQ(status.ram_total_mb, 8192u);
  EXPECT_EQ(status.uptime_secs, 600u);

  const SystemStatus empty = status_from_snapshot({});
  EXPECT_FALSE(empty.cpu_pct);
  EXPECT_FALSE(empty.cpu_model);
  EXPECT_FALSE(empty.ram_pct);
  EXPECT_FALSE(empty.ram_total_mb);
  EXPECT_FALSE(empty.uptime_secs);
  EXPECT_TRUE(empty.services.empty());
}

// ---- lsof ----

constexpr std::string_view kHeader = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";

ListeningPort port(std::string proto, std::optional<std::string> addr, std::optional<std::string> proc,
                   std::optional<std::uint32_t> pid, std::uint16_t number) {
  return ListeningPort{std::move(proto), std::move(addr), std::move(proc), pid, number};
}

TEST(LsofListeners, Fixtures) {
  const struct {
    const char* name;
    std::string lines;
    std::vector<ListeningPort> expected;
  } cases[] = {
      {"an asterisk is every IPv4 address",
       "mDNSRespo 201 _mdns 8u IPv4 0x1 0t0 UDP *:5353\n",
       {port("udp", "0.0.0.0", "mDNSRespo", 201, 5353)}},
      {"brackets are removed",
       "cupsd 310 root 5u IPv6 0x2 0t0 TCP [::1]:631 (LISTEN)\r\n",
       {port("udp", "::1", "cupsd", 310, 631)}},
      {"one row per port and pid",
       "sshd 120 root 3u IPv4 0x3 0t0 TCP *:22 (LISTEN)\n"
       "sshd 120 root 4u IPv6 0x4 0t0 TCP *:22 (LISTEN)\n"
       "sshd 121 root 4u IPv6 0x4 0t0 TCP *:22 (LISTEN)\n",
       {port("udp", "0.0.0.0", "sshd", 120, 22), port("udp", "0.0.0.0", "sshd", 121, 22)}},
      {"seven fields, an unbound socket, a trailing colon, no colon at all",
       "short 1 root 3u IPv4 0x5 *:80\n"
       "unbound 2 root 3u IPv4 0x6 0t0 UDP *:*\n"
       "colon 3 root 3u IPv4 0x7 0t0 UDP 10.0.0.1:\n"
       "nocolon 4 root 3u IPv4 0x7 0t0 UDP name\n"
       "toobig 5 root 3u IPv4 0x7 0t0 UDP *:70000\n",
       {}},
      {"a connected pair keeps the remote end as the port",
       "Safari 812 me 30u IPv4 0x8 0t0 UDP 192.168.1.5:50000->17.1.2.3:443\n",
       {port("udp", "192.168.1.5:50000->17.1.2.3", "Safari", 812, 443)}},
      {"an unreadable pid is absent and counts as one key",
       "odd +7 root 3u IPv4 0x9 0t0 UDP *:9\n"
       "odd x root 3u IPv4 0x9 0t0 UDP *:10\n"
       "odd y root 3u IPv4 0x9 0t0 UDP *:10\n",
       {port("udp", "0.0.0.0", "odd", 7, 9), port("udp", "0.0.0.0", "odd", std::nullopt, 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_lsof_listeners(std::string(kHeader) + c.lines, "udp"), c.expected);
  }
  EXPECT_TRUE(parse_lsof_listeners("sshd 120 root 3u IPv4 0x3 0t0 TCP *:22 (LISTEN)\n", "tcp").empty())
      << "the first line is the header";
}

TEST(LsofListeners, OrderedByPortAndCutAtTwoHundred) {
  std::string lines(kHeader);
  for (int n = 300; n > 0; --n) {
    lines += "p " + std::to_string(n) + " u 3u IPv4 0x1 0t0 TCP *:" + std::to_string(1000 + n) + "\n";
  }
  const auto rows = parse_lsof_listeners(lines, "tcp");
  ASSERT_EQ(rows.size(), kMaxOpenPorts);
  EXPECT_EQ(rows.front().port, 1001);
  EXPECT_EQ(rows.back().port, 1200);
}

TEST(LsofListeners, TcpStaysAheadOfUdpOnOnePort) {
  const auto merged = merge_open_ports({port("tcp", "0.0.0.0", "a", 1, 53), port("tcp", "0.0.0.0", "a", 1, 80)},
                                       {port("udp", "0.0.0.0", "a", 1, 22), port("udp", "0.0.0.0", "a", 1, 53)});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].port, 22);
  EXPECT_EQ(merged[1], port("tcp", "0.0.0.0", "a", 1, 53));
  EXPECT_EQ(merged[2], port("udp", "0.0.0.0", "a", 1, 53));
  EXPECT_EQ(merged[3].port, 80);
}

// ---- the probe runner and the whole collection ----

const std::vector<std::string> kLsofTcp = {"lsof", "-iTCP", "-sTCP:LISTEN", "-nP"};
const std::vector<std::string> kLsofUdp = {"lsof", "-iUDP", "-nP"};

TEST(StatusCollection, AHungLsofGivesNoRowsForItsProtocolOnly) {
  ProbeOutput udp{ProbeOutcome::exited, 0,
                  std::string(kHeader) + "named 53 bind 3u IPv4 0x1 0t0 UDP 127.0.0.1:53\n", false};
  ScopedProbeTable table({{kLsofTcp, ProbeOutput{ProbeOutcome::timed_out, 0, {}, false}},
                          {kLsofUdp, udp}});
  const SystemStatus status = collect_system_status();
  EXPECT_EQ(table.calls(), (std::vector<std::vector<std::string>>{kLsofTcp, kLsofUdp}));
  EXPECT_EQ(status.open_ports, (std::vector<ListeningPort>{port("udp", "127.0.0.1", "named", 53, 53)}));
  // The rest is this machine's.
  EXPECT_TRUE(status.uptime_secs);
  EXPECT_TRUE(status.cpu_pct);
  EXPECT_TRUE(status.ram_pct);
  EXPECT_FALSE(status.top_procs.empty());
  EXPECT_LE(status.top_procs.size(), kMaxTopProcesses);
}

TEST(StatusCollection, ANonZeroExitOrAMissingProgramGivesNoRows) {
  ScopedProbeTable table({{kLsofTcp, ProbeOutput{ProbeOutcome::exited, 1,
                                                 std::string(kHeader) + "a 1 u 3u IPv4 1 0t0 TCP *:1\n",
                                                 false}}});
  EXPECT_TRUE(collect_system_status().open_ports.empty());
}

TEST(ProbeRunner, KeepsOutputAndCutsAtTheLastCompleteLine) {
  const auto whole = run_probe({"/bin/sh", "-c", "printf 'a b\\nsecond\\n'; exit 3"});
  EXPECT_EQ(whole, (ProbeOutput{ProbeOutcome::exited, 3, "a b\nsecond\n", false}));
  const auto cut = run_probe({"/bin/sh", "-c", "printf 'one\\ntwo\\nthree-long'"}, 10, 12);
  EXPECT_EQ(cut, (ProbeOutput{ProbeOutcome::exited, 0, "one\ntwo\n", true}));
  EXPECT_EQ(run_probe({"/no/such/program"}).outcome, ProbeOutcome::not_started);
  EXPECT_EQ(run_probe({}).outcome, ProbeOutcome::not_started);
  EXPECT_EQ(run_probe({"/bin/sleep", "5"}, 1).outcome, ProbeOutcome::timed_out);
}

TEST(ProbeRunner, ATableAnswersByArgumentVector) {
  ScopedProbeTable table({{{"tool", "-x"}, ProbeOutput{ProbeOutcome::exited, 0, "out\n", false}}});
  EXPECT_TRUE(run_probe({"tool", "-x"}).succeeded());
  EXPECT_EQ(run_probe({"tool", "-y"}).outcome, ProbeOutcome::not_started);
  EXPECT_EQ(table.calls().size(), 2u);
}

// ---- the real lsof ----

struct Socket {
  UniqueFd fd;
  std::uint16_t port = 0;
  Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) EXPECT_EQ(::listen(fd.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
};

TEST(LsofListeners, TheRealLsofFindsOurSockets) {
  Socket tcp(SOCK_STREAM);
  Socket udp(SOCK_DGRAM);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string self = "-p" + std::to_string(pid);
  for (const auto& [argv, proto, number] :
       {std::tuple{std::vector<std::string>{"lsof", "-iTCP", "-sTCP:LISTEN", "-nP", "-a", self}, "tcp",
                   tcp.port},
        std::tuple{std::vector<std::string>{"lsof", "-iUDP", "-nP", "-a", self}, "udp", udp.port}}) {
    const ProbeOutput output = run_probe(argv);
    ASSERT_TRUE(output.succeeded()) << proto << " " << output.stdout_bytes;
    const auto rows = parse_lsof_listeners(output.stdout_bytes, proto);
    const auto found = std::ranges::find(rows, number, &ListeningPort::port);
    ASSERT_NE(found, rows.end()) << proto << "\n" << output.stdout_bytes;
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->addr, "127.0.0.1");
    EXPECT_EQ(found->proto, proto);
  }
}

}  // namespace
}  // namespace tarvexo::inventory
