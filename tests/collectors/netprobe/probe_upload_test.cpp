// A probe pass of this build: no check runs yet, and a pass without results sends
// nothing to the portal.
#include <gtest/gtest.h>

#include <chrono>

#include "collectors/netprobe/probe_upload.hpp"
#include "foundation/runtime.hpp"
#include "support/fake_portal.hpp"

namespace tarvexo::collectors::netprobe {
namespace {

using namespace std::chrono_literals;

TEST(ProbeUpload, APassWithoutResultsSendsNothing) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  std::vector<AssignedNetworkProbe> probes(1);
  probes[0].id = 1;
  probes[0].ip = "127.0.0.1";
  probes[0].protocol = "tcp";
  Runtime runtime;
  ASSERT_TRUE(runtime.run_until_complete(
      upload_probe_results(probes, portal.client(), portal.base_url(), "K", "1", nullptr), 10s));
  ASSERT_TRUE(runtime.run_until_complete(
      network_probe_pass_task(probes, portal.client(), portal.base_url(), "K", "1", nullptr), 10s));
  EXPECT_TRUE(portal.requests().empty());
}

}  // namespace
}  // namespace tarvexo::collectors::netprobe
