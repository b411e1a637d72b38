// Signed isolation tasks through the whole agent: the daemon in full mode isolates the
// machine behind the packet-filter anchor (a recording fake `pfctl`), records
// `isolated`, and lifts the isolation again on the next task.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>

#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "trust/task_result.hpp"
#include "support/agent_process.hpp"
#include "support/fake_pfctl.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


std::vector<json::Value> isolation_results(const test::FakePortal& portal) {
  std::vector<json::Value> out;
  for (const auto& request : portal.requests_to(trust::kTaskResultPath)) {
    EXPECT_TRUE(request.check.ok && request.check.is_signed);
    out.push_back(request.json.value_or(json::Value::object()));
  }
  return out;
}

TEST(AgentNetworkIsolation, SignedTasksIsolateAndLift) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  // The machine's systemd resolver file would add its own resolvers to the rules.
  if (fs::exists("/run/systemd/resolve")) {
    ASSERT_EQ(::mount("tmpfs", "/run/systemd/resolve", "tmpfs", 0, "mode=0755"), 0);
  }
  test::write_text_file("/etc/resolv.conf", "nameserver 192.168.1.1\n");
  test::write_text_file("/etc/pf.conf", "scrub-anchor \"com.apple/*\"");
  fs::create_directories("/etc/pf.anchors");
  fs::remove("/etc/pf.anchors/tarvexo_isolate");
  test::FakeCommandDir fakes;
  test::FakePfctl pfctl(fakes);

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  // The portal is on loopback, so the signalling server is the one control address.
  env.push_back("TARVEXO_SERVER=wss://203.0.113.10");
  ASSERT_EQ(test::run_agent({"--once", "--mode", "full", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status,
            0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  ASSERT_EQ(device.size(), 9u);

  const std::int64_t exp = unix_time_now_secs() + 3600;
  portal.script(std::string(portal::kEnrollPath),
                test::FakePortal::fast_poll_reply({test::signed_task(device, 41, "isolate_network", "{}", exp)}));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([&] { return isolation_results(portal).size() >= 1; }, 60s, 50ms))
      << daemon.standard_error();
  auto results = isolation_results(portal);
  EXPECT_EQ(results[0].value("task_id", std::uint64_t{0}), 41u);
  EXPECT_TRUE(results[0].value("ok", false));
  EXPECT_EQ(results[0].value("output", std::string()),
            "macOS cihaz pfctl ile ağdan izole edildi; yalnızca Tarvexo kontrol kanalı açık.");
  EXPECT_EQ(test::read_text_file("/etc/pf.anchors/tarvexo_isolate"),
            "pass quick on lo0 all\n"
            "pass quick proto udp to any port { 67, 68 }\n"
            "pass quick proto udp to 192.168.1.1 port 53\n"
            "pass quick proto tcp to 192.168.1.1 port 53\n"
            "pass out quick to 203.0.113.10\n"
            "pass in quick from 203.0.113.10\n"
            "block drop quick all\n");
  EXPECT_EQ(test::read_text_file("/etc/pf.conf"),
            "scrub-anchor \"com.apple/*\"\nanchor \"tarvexo_isolate\"\n"
            "load anchor \"tarvexo_isolate\" from \"/etc/pf.anchors/tarvexo_isolate\"\n");
  EXPECT_EQ(test::stored_machine_settings().value("isolated", std::string()), "1");

  portal.script(std::string(portal::kEnrollPath),
                test::FakePortal::fast_poll_reply({test::signed_task(device, 42, "unisolate_network", "{}", exp)}));
  ASSERT_TRUE(test::eventually([&] { return isolation_results(portal).size() >= 2; }, 60s, 50ms))
      << daemon.standard_error();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(10s), 0);

  results = isolation_results(portal);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].value("task_id", std::uint64_t{0}), 42u);
  EXPECT_TRUE(results[1].value("ok", false));
  EXPECT_EQ(results[1].value("output", std::string()),
            "macOS ağ izolasyonu kaldırıldı; normal ağ trafiği geri yüklendi.");
  EXPECT_EQ(test::read_text_file("/etc/pf.anchors/tarvexo_isolate"), "");
  EXPECT_EQ(test::stored_machine_settings().value("isolated", std::string()), "0");
  // The collection's own rule listing ("-sr") is no part of isolation.
  std::vector<std::string> calls;
  for (const auto& call : pfctl.calls()) {
    if (!call.starts_with("[-s")) calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"[-f][/etc/pf.conf]",
                                                     "[-a][tarvexo_isolate][-f][/etc/pf.anchors/tarvexo_isolate]",
                                                     "[-e]", "[-a][tarvexo_isolate][-F][all]"}));
}

}  // namespace
}  // namespace tarvexo
