// The daemon's stop: every thread and server the modules keep on their own has ended
// when stop_background_work returns.

#include "agent/background_work.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "actions/network_guard.hpp"
#include "delivery/peercache/peer_cache_policy.hpp"
#include "detection/honeypot.hpp"
#include "foundation/runtime.hpp"
#include "host/child_reaper.hpp"
#include "inventory/perf/perf_sampler.hpp"
#include "policy/platform_policies.hpp"
#include "support/fake_commands.hpp"
#include "support/network_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace tarvexo::agent {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The names of the process's threads, from the kernel's list of them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Whether a TCP port of every address can be bound now: no listener holds it.
bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

std::uint16_t some_free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  return acceptor.local_endpoint().port();
}

pid_t start_sleeper() {
  pid_t pid = -1;
  const char* argv[] = {"sleep", "60", nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

// The trap and the peer cache listen on every address: in a private network namespace.
TEST(BackgroundWork, EveryOwnedThreadAndServerHasEndedWhenStopReturns) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::TempDir home;
  test::FakeCommandDir fakes;
  fakes.add("ip", "printf '1: lo: <LOOPBACK>\\n'");
  const fs::path config_dir = home / "config";
  fs::create_directories(config_dir);
  test::CleanDirectoryEnv env;
  env.set("PATH", fakes.path().string() + ":/usr/bin:/bin")
      .set("TARVEXO_CONFIG_DIR", config_dir.string())
      .set("HOME", home.path().string());

  Runtime runtime;
  ASSERT_TRUE(runtime.start());
  const std::size_t threads_before = thread_names().size();

  // Each owner gets work that would outlive the test by far unless stopped: a trap
  // port, a guard that times out in a minute, the sampler's ten-second sleep, a child
  // that sleeps a minute, the sensors and jobs of a policy, a peer cache server.
  const std::uint16_t trap_port = some_free_port();
  const std::uint16_t traps[] = {trap_port};
  detection::start_honeypot_listeners(traps);
  ASSERT_EQ(detection::listening_honeypot_ports(), std::vector<std::uint16_t>{trap_port});
  (void)actions::arm_network_guard_for(60);
  inventory::perf::init_perf_state();
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(child_reaper().adopt(child));
  policy::AgentPolicy platform;
  platform.realtime_etw = true;
  platform.linux_proc_sensor = true;
  platform.asr_mode = "audit";
  policy::apply_platform_policies(platform, config_dir);
  const std::uint16_t cache_port = 19483;
  delivery::peercache::apply_peer_cache_policy_in(
      {true, cache_port, 200, "cache-token-0123456789", 0},
      {.config_dir = config_dir, .executor = runtime.executor(), .log = [](auto, auto) {}});
  ASSERT_EQ(delivery::peercache::read_peer_cache_port(), cache_port);
  ASSERT_GT(thread_names().size(), threads_before);

  stop_background_work();

  // What the stopped work held is given back at once.
  EXPECT_TRUE(detection::listening_honeypot_ports().empty());
  EXPECT_TRUE(port_is_free(trap_port));
  EXPECT_EQ(delivery::peercache::read_peer_cache_port(), std::nullopt);
  EXPECT_TRUE(port_is_free(cache_port));
  EXPECT_FALSE(child_reaper().adopt(child)) << "the reaper was not stopped";
  auto& policy_state = policy::policy_runtime_state();
  {
    std::lock_guard lock(policy_state.mutex);
    EXPECT_FALSE(policy_state.etw_sensor || policy_state.process_sensor);
    EXPECT_FALSE(policy_state.asr_job || policy_state.marker_job);
  }
  // The threads were joined; the kernel may take a moment more to drop a joined
  // thread from its list, while one that was not stopped would still sleep for
  // seconds.
  EXPECT_TRUE(test::eventually([&] { return thread_names().size() <= threads_before; }, 2s, 10ms));
  for (const auto& name : thread_names()) {
    EXPECT_NE(name, "honeypot-" + std::to_string(trap_port));
    EXPECT_NE(name, std::string(inventory::perf::kPerfThreadName));
  }

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  stop_background_work();  // again: nothing left to stop
}

}  // namespace
}  // namespace tarvexo::agent
