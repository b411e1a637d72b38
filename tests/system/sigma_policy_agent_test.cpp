// The daemon under a large signed Sigma policy, the real binary in a private
// namespace against the fake portal and a fake `log` that prints twenty thousand new
// lines every pass: 199 rules that are each an or of 300 (s_j and not s_j+1) terms
// over CommandLine|endswith, and one rule that a line of every pass really matches.
// The check-ins go on at the portal's fast poll, and the real rule's match reaches
// the portal. The longest gap between check-ins and the agent's peak resident memory
// are printed; the targets for them live with the benchmarks.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "support/agent_process.hpp"
#include "support/fake_commands.hpp"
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
using Clock = std::chrono::steady_clock;

constexpr int kChainRules = 199;
constexpr int kTerms = 300;
constexpr int kLinesPerPass = 20'000;
constexpr std::string_view kRealTitle = "Clipboard read through osascript";

// Rule r: (s_0 and not s_1) or ... or (s_299 and not s_300), each s_j a CommandLine
// ending no line of the fake log has.
json::Value chain_rule(int r) {
  json::Value detection = json::Value::object();
  std::string condition;
  for (int j = 0; j <= kTerms; ++j) {
    detection["s_" + std::to_string(j)] = {
        {"CommandLine|endswith", "\\r" + std::to_string(r) + "\\t" + std::to_string(j) + ".bin"}};
    if (j < kTerms) {
      condition += (j == 0 ? "" : " or ") + ("(s_" + std::to_string(j) + " and not s_" + std::to_string(j + 1) + ")");
    }
  }
  detection["condition"] = condition;
  return {{"title", "chain " + std::to_string(r)}, {"logsource", {{"product", "macos"}}}, {"detection", detection}};
}

std::string probe_policy() {
  json::Value rules = json::Value::array();
  for (int r = 0; r < kChainRules; ++r) rules.push_back(chain_rule(r));
  rules.push_back({{"title", kRealTitle},
                   {"level", "high"},
                   {"logsource", {{"product", "macos"}}},
                   {"detection", {{"sel", {{"CommandLine|contains", "osascript -e the clipboard"}}}, {"condition", "sel"}}}});
  const json::Value policy = {{"version", "probe-1"}, {"rootkit_scan", false}, {"docker_monitor", false},
                              {"realtime_fim", false}, {"sigma_rules", rules}};
  return json::dump_compact(policy);
}

// A `log` whose every call prints twenty thousand lines it never printed before, one
// of them near the end the line the real rule matches.
void add_fake_log(test::FakeCommandDir& fakes, const fs::path& counter) {
  fakes.add("log", "n=$(cat '" + counter.string() + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" +
                       counter.string() +
                       "'; awk -v p=$n 'BEGIN { for (i = 0; i < " + std::to_string(kLinesPerPass) +
                       "; i++) { if (i == " + std::to_string(kLinesPerPass - 10) +
                       ") printf \"13:01:07 osascript[9]: osascript -e the clipboard p%d\\n\", p; "
                       "else printf \"13:01:07 launchd[1]: p%d l%d /bin/x%d\\n\", p, i, i } }'");
}

bool reports_title(const json::Value& report, std::string_view title) {
  const json::Value* events = json::find_member(report, "security_events");
  if (events == nullptr || !events->is_array()) return false;
  return std::ranges::any_of(*events, [&](const json::Value& event) {
    return json::string_member(event, "rule_code") == "sigma_match" && json::string_member(event, "title") == title;
  });
}

// The agent's peak resident memory in KiB, as the kernel keeps it.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(AgentSigmaPolicy, ALargePolicyNeitherHoldsTheCheckInsNorHidesARealMatch) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakePortal portal(test::FakePortal::Transport::http);
  test::FakeCommandDir fakes;
  add_fake_log(fakes, dirs.scratch() / "log-passes");
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status, 0);
  const std::string device = test::stored_machine_settings().value("siem_device_id", std::string());
  portal::EnrollReply handed;
  handed.fast_poll_secs = 2;
  handed.agent_policy = test::signed_policy(device, "probe-1", probe_policy(), unix_time_now_secs() + 3600);
  portal.script(std::string(portal::kEnrollPath), test::FakePortal::reply(handed));
  portal.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());

  test::AgentProcess agent({}, env, dirs.scratch());
  // The check-ins as they arrive, with the time the test saw each.
  std::vector<Clock::time_point> arrivals;
  std::size_t first_match = 0;
  const auto follow = [&](std::size_t until) {
    const auto reports = portal.requests_to(portal::kEnrollPath);
    while (arrivals.size() < reports.size()) {
      arrivals.push_back(Clock::now());
      const auto& json = reports[arrivals.size() - 1].json;
      if (first_match == 0 && json && reports_title(*json, kRealTitle)) first_match = arrivals.size();
    }
    return first_match != 0 && arrivals.size() >= first_match + until;
  };
  // The policy comes with the first reply; then the real match, and ten check-ins
  // more, each pass with its twenty thousand new lines.
  ASSERT_TRUE(test::eventually([&] { return follow(10); }, 600s, 5ms)) << agent.standard_error();
  const long peak_kib = peak_resident_kib(agent.pid());

  Clock::duration longest{};
  for (std::size_t i = 2; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  std::cout << "longest gap between check-ins after the policy: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms; agent peak resident memory: " << peak_kib / 1024 << " MiB; first real match in check-in "
            << first_match << " of " << arrivals.size() << "\n";
  RecordProperty("longest_check_in_gap_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  RecordProperty("peak_resident_mib", std::to_string(peak_kib / 1024));

  const std::string log = test::read_text_file(dirs.home() / ".config/tarvexo-remote/tarvexo.log");
  EXPECT_EQ(log.find("sigma rule skipped"), std::string::npos);
  agent.send_signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(60s), 0) << agent.standard_error();
}

}  // namespace
}  // namespace tarvexo
