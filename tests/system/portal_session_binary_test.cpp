// The daemon against the fake portal, the real binary in a private namespace: it
// enrols, checks in on its poll interval and sends the next full report after 300
// seconds of polling; a refused enrolment ends the session and a failed one is retried
// after the fixed delays. A preloaded clock runs the binary's monotonic time
// test::kFastClockScale times faster, so minutes pass in seconds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/json.hpp"
#include "portal/check_in.hpp"
#include "support/agent_process.hpp"
#include "support/fake_portal.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Seconds of the binary's clock as real time.
std::chrono::milliseconds agent_seconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000 / test::kFastClockScale));
}

std::vector<std::string> fast_clock_environment(const fs::path& home) {
  auto environment = test::agent_environment(home);
  environment.push_back(std::string("LD_PRELOAD=") + TARVEXO_FAST_CLOCK_LIBRARY);
  environment.push_back("TARVEXO_TEST_CLOCK_SCALE=" + std::to_string(test::kFastClockScale));
  // A sanitizer build of the agent accepts a preloaded library ahead of its runtime.
  test::set_environment_variable(environment, "ASAN_OPTIONS", test::preload_asan_options());
  return environment;
}

// When each check-in reached the portal, as the test sees it.
class CheckInArrivals {
 public:
  explicit CheckInArrivals(const test::FakePortal& portal) : portal_(portal) {}

  // Waits until `count` check-ins have arrived, noting the time of each.
  [[nodiscard]] bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      const std::size_t seen = portal_.requests_to(portal::kEnrollPath).size();
      while (times_.size() < seen) times_.push_back(Clock::now());
      if (seen >= count) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  Clock::duration between(std::size_t first, std::size_t second) const {
    return times_.at(second) - times_.at(first);
  }
  std::vector<json::Value> reports() const {
    std::vector<json::Value> out;
    for (const auto& request : portal_.requests_to(portal::kEnrollPath)) {
      EXPECT_TRUE(request.check.ok && request.check.is_signed) << request.check.problem;
      out.push_back(request.json.value_or(json::Value()));
    }
    return out;
  }

 private:
  const test::FakePortal& portal_;
  std::vector<Clock::time_point> times_;
};

std::vector<std::string> kinds_of(const std::vector<json::Value>& reports, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count && i < reports.size(); ++i) {
    out.push_back(test::report_kind(reports[i]));
  }
  return out;
}

std::optional<std::string> stored_setting(std::string_view key) {
  const json::Value settings = test::stored_machine_settings();
  if (!settings.contains(key)) return std::nullopt;
  return settings[std::string(key)].get<std::string>();
}

test::AgentProcess start_daemon(const test::PrivateSystemDirs& dirs,
                                const test::FakePortal& portal) {
  return test::AgentProcess({"--enroll", std::string(test::kEnrollKey), "--portal", portal.base_url()},
                            fast_clock_environment(dirs.home()), dirs.scratch());
}

void stop_daemon(test::AgentProcess& agent) {
  agent.send_signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(20s), 0) << agent.standard_error();
}

TEST(PortalSessionBinary, EnrolsThenReportsOnThePollIntervalAndInFullAfterFiveMinutes) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakePortal portal(test::FakePortal::Transport::http);
  test::AgentProcess agent = start_daemon(dirs, portal);

  // Enrolment, the first full round, ten quick rounds 30 seconds apart, and the full
  // round that the 300 seconds of polling bring.
  CheckInArrivals arrivals(portal);
  ASSERT_TRUE(arrivals.wait_for(13, 120s)) << agent.standard_error();
  const auto reports = arrivals.reports();
  std::vector<std::string> expected = {"full-enrol", "full"};
  expected.insert(expected.end(), 10, "quick");
  expected.push_back("full");
  EXPECT_EQ(kinds_of(reports, 13), expected);
  // Each quick round waited its poll interval; the full round came after ten of them.
  EXPECT_GE(arrivals.between(2, 3), agent_seconds(27));
  EXPECT_GE(arrivals.between(1, 12), agent_seconds(270));

  for (const auto& report : reports) {
    EXPECT_EQ(report.value("key", ""), test::kEnrollKey);
    EXPECT_EQ(report.value("agent_mode", ""), "siem");
  }
  const std::string device_id = reports.at(0).value("device_id", "");
  EXPECT_EQ(stored_setting("enrolled"), device_id + ":" + std::string(test::kEnrollKey.substr(0, 8)));
  const std::string log = test::read_text_file(dirs.home() / ".config/tarvexo-remote/tarvexo.log");
  EXPECT_NE(log.find("[enroll] registered with the portal"), std::string::npos);

  stop_daemon(agent);
}

TEST(PortalSessionBinary, ARefusedEnrolmentEndsTheSession) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakePortal portal(test::FakePortal::Transport::http);
  portal.set_default(std::string(portal::kEnrollPath),
                     test::FakePortal::json_reply(json::Value::object(), 403));
  test::AgentProcess agent = start_daemon(dirs, portal);

  CheckInArrivals arrivals(portal);
  ASSERT_TRUE(arrivals.wait_for(1, 60s)) << agent.standard_error();
  // Two minutes of the agent's time bring no second attempt; the daemon stays up.
  EXPECT_FALSE(arrivals.wait_for(2, agent_seconds(120)));
  EXPECT_FALSE(agent.wait_for_exit(0ms));
  EXPECT_FALSE(stored_setting("enrolled"));
  stop_daemon(agent);
}

TEST(PortalSessionBinary, AFailedEnrolmentIsRetriedAfterItsDelays) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakePortal portal(test::FakePortal::Transport::http);
  portal.set_default(std::string(portal::kEnrollPath),
                     test::FakePortal::json_reply(json::Value::object(), 503));
  test::AgentProcess agent = start_daemon(dirs, portal);

  CheckInArrivals arrivals(portal);
  ASSERT_TRUE(arrivals.wait_for(3, 120s)) << agent.standard_error();
  // The second attempt 30 seconds after the first, the third 120 seconds later.
  EXPECT_GE(arrivals.between(0, 1), agent_seconds(27));
  EXPECT_GE(arrivals.between(1, 2), agent_seconds(108));
  EXPECT_EQ(kinds_of(arrivals.reports(), 3), (std::vector<std::string>(3, "full-enrol")));
  EXPECT_FALSE(stored_setting("enrolled"));
  stop_daemon(agent);
}

}  // namespace
}  // namespace tarvexo
