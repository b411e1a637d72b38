// A probe pass against the fake portal: one POST of the results, signed with a host
// key and plain without one, and whether the portal took it.
#include <gtest/gtest.h>

#include <chrono>

#include "portal/probe_upload.hpp"
#include "foundation/runtime.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;

std::vector<netprobe::AssignedNetworkProbe> two_probes() {
  std::vector<netprobe::AssignedNetworkProbe> probes(2);
  probes[0].id = 11;
  probes[0].ip = "169.254.169.254";
  probes[0].protocol = "tcp";
  probes[1].id = 12;
  probes[1].ip = "fe80::1";
  probes[1].protocol = "snmp_v2c";
  return probes;
}

bool run_pass(test::FakePortal& portal, std::string base, std::shared_ptr<const HostKey> host_key,
              std::vector<netprobe::AssignedNetworkProbe> probes = two_probes()) {
  Runtime runtime;
  bool reported = false;
  auto pass = [&]() -> boost::asio::awaitable<void> {
    reported = co_await upload_probe_results(std::move(probes), portal.client(), std::move(base), "K-1",
                                             "123456789", std::move(host_key));
  };
  EXPECT_TRUE(runtime.run_until_complete(pass(), 20s));
  return reported;
}

const json::Value kExpectedProbes = json::parse(
    R"([{"error":"Geçersiz IP adresi","id":11,"status":"down"},{"error":"Geçersiz IP adresi","id":12,"status":"down"}])")
                                        .value();

TEST(ProbeUpload, ASignedPassVerifiesAndCarriesTheResultsInOrder) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  EXPECT_TRUE(run_pass(portal, portal.base_url() + "//", test::test_host_key()));
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/probe/network");
  EXPECT_TRUE(requests[0].check.ok) << requests[0].check.problem;
  EXPECT_TRUE(requests[0].check.is_signed);
  EXPECT_EQ(requests[0].check.agent_pubkey.size(), 43u);
  ASSERT_TRUE(requests[0].json);
  EXPECT_EQ((*requests[0].json)["probes"], kExpectedProbes);
  EXPECT_EQ((*requests[0].json)["key"], "K-1");
  EXPECT_EQ((*requests[0].json)["device_id"], "123456789");
  // The keys go out sorted.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"agent_pubkey":")")) << requests[0].body;
}

TEST(ProbeUpload, WithoutAHostKeyOnlyThreeKeysGoOut) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  EXPECT_TRUE(run_pass(portal, portal.base_url(), nullptr));
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].check.is_signed);
  EXPECT_EQ(*requests[0].json,
            json::Value({{"device_id", "123456789"}, {"key", "K-1"}, {"probes", kExpectedProbes}}));
  EXPECT_FALSE(test::header_value(requests[0].headers, "X-Tarvexo-Body-Sha256"));
  EXPECT_FALSE(test::header_value(requests[0].headers, "X-Tarvexo-Auth-Sig-V2"));
}

TEST(ProbeUpload, AnErrorStatusOrNoListReportsNothingReached) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  portal.set_default(std::string(kProbeResultPath), test::TestHttpResponse{503, {}, "busy"});
  EXPECT_FALSE(run_pass(portal, portal.base_url(), test::test_host_key()));
  EXPECT_EQ(portal.requests().size(), 1u);
  EXPECT_FALSE(run_pass(portal, portal.base_url(), test::test_host_key(), {}));
  EXPECT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(probe_result_url("https://p.example/"), "https://p.example/api/v1/probe/network");
}

TEST(ProbeUpload, TheBackgroundPassUploadsToo) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  Runtime runtime;
  ASSERT_TRUE(runtime.run_until_complete(
      network_probe_pass_task(two_probes(), portal.client(), portal.base_url(), "K", "1", nullptr), 20s));
  EXPECT_EQ(portal.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvexo::portal
