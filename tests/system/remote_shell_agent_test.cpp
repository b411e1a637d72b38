// The remote shell through the whole agent: a signed task names the relay, the daemon
// pairs with it and runs a root shell, and whatever that shell started ends with the
// session, however the relay ends it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "trust/task_result.hpp"
#include "support/agent_process.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/ws_relay.hpp"

namespace tarvexo {
namespace {

using namespace std::chrono_literals;
using test::TestWsFrame;
using test::TestWsPeer;
using test::TestWsRelay;
using Kind = TestWsFrame::Kind;

constexpr auto kShellPoll = 50ms;

bool still_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z' &&
         line[name_end + 2] != 'X';
}

std::size_t task_result_count(const test::FakePortal& portal) { return portal.requests_to(trust::kTaskResultPath).size(); }

TEST(AgentRemoteShell, NoProcessStartedInASessionOutlivesIt) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::PrivateSystemDirs dirs;
  if (!dirs.ok()) return;

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey), "--mode", "full"}, env, dirs.scratch()).status,
            0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  ASSERT_EQ(device.size(), 9u);
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  test::AgentProcess daemon({}, env, dirs.scratch());

  struct Case {
    std::string name;
    std::function<void(TestWsPeer&)> end;
  };
  const Case cases[] = {
      {"close frame", [](TestWsPeer& p) { p.send_text(R"({"type":"close"})"); }},
      {"dropped", [](TestWsPeer& p) { p.drop(); }},
      {"shell exits, jobs stay", [](TestWsPeer& p) { p.send_binary("exit 0\n"); }},
  };
  std::uint64_t task_id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("pty-jobs-");
    const std::string pids = (dir.path() / "pids").string();
    // A plain background job (a process group of its own under job control), one
    // that ignores the hang-up, and one that ignores it and is not the shell's child.
    const std::string jobs = "sleep 777 & echo $! >> " + pids + "; nohup sleep 778 >/dev/null 2>&1 & echo $! >> " +
                             pids + "; (trap '' HUP; sleep 779 & echo $! >> " + pids +
                             ") </dev/null >/dev/null 2>&1; echo st''arted\n";
    TestWsRelay relay([&](TestWsPeer& peer) {
      const TestWsFrame auth = peer.read();
      if (auth.kind != Kind::text || !peer.send_text(R"({"type":"paired"})")) return;
      std::string output;
      if (!peer.send_binary("echo re''ady\n") || !test::read_output_until(peer, output, "ready\r\n") ||
          !peer.send_binary(jobs) || !test::read_output_until(peer, output, "started\r\n")) {
        return;
      }
      c.end(peer);
      (void)test::read_until_text(peer, output, 5s);
    });

    const std::size_t results_before = task_result_count(portal);
    const json::Value payload = {{"ws_url", relay.url()}, {"ticket", "T1"}, {"shell", "bash"}};
    portal.script(std::string(portal::kEnrollPath),
                  test::FakePortal::fast_poll_reply({test::signed_task(device, ++task_id, "backstage_pty",
                                                                       json::dump_compact(payload),
                                                                       unix_time_now_secs() + 3600)}));
    // The session's own result comes when it has ended and been swept.
    ASSERT_TRUE(test::eventually([&] { return task_result_count(portal) > results_before; }, 60s, kShellPoll))
        << daemon.standard_error();
    relay.wait_for_scripts();

    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 3u);
    for (const pid_t pid : started) {
      EXPECT_FALSE(still_runs(pid)) << pid;
      if (still_runs(pid)) ::kill(pid, SIGKILL);  // not left behind by a failing run
    }
  }

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace tarvexo
