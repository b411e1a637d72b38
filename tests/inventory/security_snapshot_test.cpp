#include "inventory/security_snapshot.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/crypto.hpp"
#include "inventory/probe_runner.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory {
namespace {

namespace fs = std::filesystem;
using test::TempSystemRoot;
using test::write_text_file;

const std::vector<std::string> kAdminProbe = {"dscl", ".", "-read", "/Groups/admin",
                                              "GroupMembership"};
const std::vector<std::string> kUsersProbe = {"dscl", ".", "-list", "/Users"};
const std::vector<std::string> kKextProbe = {"kextstat", "-l"};
const std::vector<std::string> kLsofProbe = {"lsof", "-iTCP", "-sTCP:ESTABLISHED", "-nP"};

ProbeOutput exited_with(std::string out, int code = 0) {
  return {.outcome = ProbeOutcome::exited, .exit_code = code, .stdout_bytes = std::move(out)};
}

std::string lsof_line(std::string command, std::string pid, std::string pair) {
  return command + " " + pid + " root 5u IPv4 0x1 0t0 TCP " + pair + " (ESTABLISHED)\n";
}

TEST(EstablishedLine, TakesTheAddressPairApart) {
  struct Case {
    std::string line;
    std::optional<EstablishedConnection> expected;
  };
  const Case cases[] = {
      {lsof_line("Safari", "412", "10.0.0.5:52000->93.184.216.34:443"),
       EstablishedConnection{.local_addr = "10.0.0.5:52000", .remote_addr = "93.184.216.34",
                             .remote_port = 443, .pid = 412, .proc_name = "Safari"}},
      {lsof_line("curl", "9", "[fe80::1]:5000->[2001:db8::1]:8443"),
       EstablishedConnection{.local_addr = "[fe80::1]:5000", .remote_addr = "2001:db8::1",
                             .remote_port = 8443, .pid = 9, .proc_name = "curl"}},
      {lsof_line("x", "abc", "1.1.1.1:1->2.2.2.2:+22"),
       EstablishedConnection{.local_addr = "1.1.1.1:1", .remote_addr = "2.2.2.2",
                             .remote_port = 22, .pid = std::nullopt, .proc_name = "x"}},
      {lsof_line("x", "1", "1.1.1.1:1->2.2.2.2:https"), std::nullopt},
      {lsof_line("x", "1", "1.1.1.1:1->2.2.2.2:65536"), std::nullopt},
      {lsof_line("x", "1", "1.1.1.1:1->2.2.2.2"), std::nullopt},
      {lsof_line("x", "1", "1.1.1.1:1"), std::nullopt},
      {"x 1 root 5u IPv4 0x1 TCP 1.1.1.1:1->2.2.2.2:3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_established_line(c.line), c.expected) << c.line;
  }
}

SecuritySnapshot golden_snapshot() {
  SecuritySnapshot s;
  s.local_users = {{.name = "a\"b\\c", .is_admin = true, .enabled = true, .shell_or_home = "/bin/zsh"}};
  s.browser_extensions = {
      {.browser = "Chrome", .id = "id1", .name = "\u00dcn\u00ef\x01\x1f", .version = "1.0"}};
  s.scheduled_tasks = {{.name = "t\b\f\n\r\t", .source = "/Library/LaunchDaemons", .command = "cmd"}};
  s.kernel_modules = {"k\x7f"};
  s.process_count = 2;
  s.established_connections = {{.local_addr = "127.0.0.1:1", .remote_addr = "::1",
                                 .remote_port = 443, .pid = 7, .proc_name = "\u015fu"}};
  s.processes_enriched = {{.pid = 1, .ppid = 0, .name = "launchd", .exe = "/sbin/launchd",
                           .cmdline = "/sbin/launchd -x", .user = "0"}};
  s.loaded_drivers = {"com.apple.x"};
  s.inventory_hash = "not part of its own input";
  return s;
}

TEST(InventoryHash, GoldenTextAndDigest) {
  const SecuritySnapshot s = golden_snapshot();
  EXPECT_EQ(inventory_hash_input(s),
            R"({"local_users":[{"name":"a\"b\\c","is_admin":true,"enabled":true,"shell_or_home":"/bin/zsh"}],)"
            "\"browser_extensions\":[{\"browser\":\"Chrome\",\"id\":\"id1\",\"name\":\"\u00dcn\u00ef\\u0001\\u001f\",\"version\":\"1.0\"}],"
            R"("scheduled_tasks":[{"name":"t\b\f\n\r\t","source":"/Library/LaunchDaemons","command":"cmd"}],)"
            "\"kernel_modules\":[\"k\x7f\"],\"process_count\":2,"
            "\"established_connections\":[{\"proto\":\"tcp\",\"local_addr\":\"127.0.0.1:1\",\"remote_addr\":\"::1\",\"remote_port\":443,\"pid\":7,\"proc_name\":\"\u015fu\"}],"
            R"("processes_enriched":[{"pid":1,"ppid":0,"name":"launchd","exe":"/sbin/launchd","cmdline":"/sbin/launchd -x","user":"0"}],)"
            R"("loaded_drivers":["com.apple.x"]})");
  EXPECT_EQ(compute_inventory_hash(s),
            "0d0ccfc6cbc30b52b9c89315d3432512940e059607141d194bdec56b03e7e11d");
  // Empty lists of the conditional members are left out; the others stay.
  EXPECT_EQ(compute_inventory_hash(SecuritySnapshot{}),
            "0ec2af03e6305efb3841dd565e6eaf8fa0843d4fb5d439bec8fbfa9c6916de18");
}

TEST(InventoryHash, ProcessOrderChangesIt) {
  SecuritySnapshot s = golden_snapshot();
  s.processes_enriched.push_back({.pid = 2, .ppid = 1, .name = "b", .exe = std::nullopt,
                                 .cmdline = std::nullopt, .user = std::nullopt});
  SecuritySnapshot reordered = s;
  std::ranges::reverse(reordered.processes_enriched);
  EXPECT_NE(compute_inventory_hash(s), compute_inventory_hash(reordered));
}

class SnapshotOnFixtures : public ::testing::Test {
 protected:
  TempSystemRoot root;
  void add_entries(const std::string& dir, int count, const std::string& prefix) {
    fs::create_directories(root.path() / dir.substr(1));
    for (int i = 0; i < count; ++i) {
      write_text_file(root.path() / dir.substr(1) / (prefix + std::to_string(i) + ".plist"), "x");
    }
  }
};

TEST_F(SnapshotOnFixtures, UsersDriversConnectionsAndLaunchItems) {
  std::string users = "_spotlight\n  alice  \nbob\n\n";
  for (int i = 0; i < 70; ++i) users += "user" + std::to_string(i) + "\n";
  std::string kexts = "Index Refs Address Size Wired Name (Version)\n";
  kexts += "  1 short\n";
  for (int i = 0; i < 120; ++i) {
    kexts += "  " + std::to_string(i) + " 0 0xff 0x1 0x1 com.example.kext" + std::to_string(i) +
             " (1.0)\n";
  }
  std::string lsof = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  lsof += lsof_line("bad", "1", "1.1.1.1:1->2.2.2.2:port");
  for (int i = 0; i < 101; ++i) {
    lsof += lsof_line("p" + std::to_string(i), std::to_string(i), "1.1.1.1:1->2.2.2.2:443");
  }
  ScopedProbeTable probes({
      {kAdminProbe, exited_with("GroupMembership: root alice\n", 1)},
      {kUsersProbe, exited_with(users, 1)},
      {kKextProbe, exited_with(kexts)},
      {kLsofProbe, exited_with(lsof)},
  });
  add_entries("/Library/LaunchDaemons", 35, "d");
  add_entries("/Library/LaunchAgents", 35, "a");
  fs::create_directories(root.path() / "Library/Extensions" / std::string(70, 'k'));

  const SecuritySnapshot s = collect_security_snapshot();

  ASSERT_EQ(s.local_users.size(), kMaxLocalUsers);
  EXPECT_EQ(s.local_users[0], (LocalUser{.name = "alice", .is_admin = true, .enabled = true, .shell_or_home = std::nullopt}));
  EXPECT_EQ(s.local_users[1], (LocalUser{.name = "bob", .is_admin = false, .enabled = true, .shell_or_home = std::nullopt}));
  EXPECT_EQ(s.local_users.back().name, "user57");

  // The header and the short line count toward the 100 lines.
  ASSERT_EQ(s.loaded_drivers.size(), 99u);
  EXPECT_EQ(s.loaded_drivers[0], "Name");
  EXPECT_EQ(s.loaded_drivers[1], "com.example.kext0");
  EXPECT_EQ(s.loaded_drivers.back(), "com.example.kext97");

  // The bad port is skipped without counting.
  ASSERT_EQ(s.established_connections.size(), kMaxEstablishedConnections);
  EXPECT_EQ(s.established_connections[0].proc_name, "p0");
  EXPECT_EQ(s.established_connections.back().proc_name, "p99");

  ASSERT_EQ(s.scheduled_tasks.size(), 60u);
  EXPECT_EQ(std::ranges::count(s.scheduled_tasks, std::string("/Library/LaunchDaemons"),
                               &ScheduledTask::source),
            30);
  EXPECT_EQ(s.scheduled_tasks.back().source, "/Library/LaunchAgents");
  EXPECT_EQ(s.kernel_modules, std::vector<std::string>{std::string(64, 'k')});

  SecuritySnapshot unhashed = s;
  unhashed.inventory_hash.reset();
  EXPECT_EQ(s.inventory_hash, compute_inventory_hash(unhashed));
  EXPECT_EQ(probes.calls(), (std::vector<std::vector<std::string>>{kAdminProbe, kUsersProbe,
                                                                   kKextProbe, kLsofProbe}));
}

TEST_F(SnapshotOnFixtures, FailedOrHungProbesAddNothing) {
  ScopedProbeTable probes({
      {kAdminProbe, {.outcome = ProbeOutcome::timed_out}},
      {kUsersProbe, {.outcome = ProbeOutcome::timed_out}},
      {kKextProbe, exited_with("a b c d e com.x.y\n", 1)},
      {kLsofProbe, exited_with("H\n" + lsof_line("p", "1", "1.1.1.1:1->2.2.2.2:443"), 1)},
  });
  const SecuritySnapshot s = collect_security_snapshot();
  EXPECT_TRUE(s.local_users.empty());
  EXPECT_TRUE(s.loaded_drivers.empty());
  EXPECT_TRUE(s.established_connections.empty());
  EXPECT_TRUE(s.scheduled_tasks.empty());
  EXPECT_TRUE(s.inventory_hash.has_value());
}

// The real lsof, on a connection this test opens over loopback.
TEST(SnapshotOnThisMachine, SeesALoopbackConnectionWithItsPid) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  const std::uint16_t port = ntohs(address.sin_port);

  const SecuritySnapshot s = collect_security_snapshot();

  const auto mine = std::ranges::find_if(s.established_connections, [&](const auto& c) {
    return c.remote_port == port && c.remote_addr == "127.0.0.1";
  });
  ASSERT_NE(mine, s.established_connections.end());
  EXPECT_EQ(mine->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(mine->proto, "tcp");
  EXPECT_GT(s.process_count, 0u);
  ::close(server);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace tarvexo::inventory
