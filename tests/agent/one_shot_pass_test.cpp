#include "agent/one_shot_pass.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::agent {
namespace {

namespace fs = std::filesystem;

TEST(OneShotPass, FixedPathsIgnoreTheDirectorySettings) {
  test::TempSystemRoot root;
  test::ScopedEnv env;
  env.set("TARVEXO_CONFIG_DIR", (root.path() / "elsewhere").string());
  EXPECT_EQ(one_shot_policy_path(), root.path() / "etc/tarvexo/agent-policy.json");
  EXPECT_EQ(one_shot_siem_state_path(), root.path() / "etc/tarvexo/siem-state.json");
}

TEST(OneShotPass, PolicyFileOrTheDefaultPolicy) {
  test::TempDir dir;
  const fs::path file = dir / "agent-policy.json";
  EXPECT_EQ(load_one_shot_policy(file), policy::AgentPolicy{}) << "missing file";

  for (std::string_view bad : {"", "not json", "[", "{\"rootkit_scan\": \"no\"}", "{\"a\":1,\"a\":2}"}) {
    SCOPED_TRACE(bad);
    test::write_text_file(file, bad);
    EXPECT_EQ(load_one_shot_policy(file), policy::AgentPolicy{});
  }

  test::write_text_file(file, R"({"version":"7","rootkit_scan":false,"custom_sca_checks":[{"id":"c1","title":"t"}]})");
  policy::AgentPolicy policy = load_one_shot_policy(file);
  EXPECT_EQ(policy.version, "7");
  EXPECT_FALSE(policy.rootkit_scan);
  ASSERT_EQ(policy.custom_sca_checks.size(), 1u);
  EXPECT_EQ(policy.custom_sca_checks[0].id, "c1");
}

TEST(OneShotPass, CountsEachCollectorAndRunsTheRootkitCheckOnlyWhenAsked) {
  int rootkit_runs = 0;
  fs::path seen_state;
  std::size_t seen_custom_rules = 0;
  OneShotPassServices services{
      [&](const policy::AgentPolicy&, const fs::path& state) {
        seen_state = state;
        return std::uint64_t{4};
      },
      [&] {
        ++rootkit_runs;
        return std::uint64_t{2};
      },
      [&](const policy::AgentPolicy& policy) {
        seen_custom_rules = policy.custom_sca_checks.size();
        return std::uint64_t{27};
      }};
  policy::AgentPolicy policy;
  policy.custom_sca_checks.resize(2);

  EXPECT_EQ(count_one_shot_collection(policy, "/state.json", services), (OneShotCounts{4, 2, 27}));
  EXPECT_EQ(seen_state, "/state.json");
  EXPECT_EQ(seen_custom_rules, 2u);
  EXPECT_EQ(rootkit_runs, 1) << "rootkit_scan is on by default";

  policy.rootkit_scan = false;
  EXPECT_EQ(count_one_shot_collection(policy, "/state.json", services), (OneShotCounts{4, 0, 27}));
  EXPECT_EQ(rootkit_runs, 1);
}

TEST(OneShotPass, SummaryLineKeysInOrder) {
  EXPECT_EQ(one_shot_summary_line("638228267", AgentMode::siem_active, OneShotCounts{12, 3, 25}),
            "{\"device_id\":\"638228267\",\"mode\":\"siem-active\",\"rootkit_findings\":3,\"sca_checks\":25,"
            "\"siem_events\":12,\"version\":\"0.5.33\"}\n");
  EXPECT_EQ(one_shot_summary_line("100000000", AgentMode::siem, OneShotCounts{}),
            "{\"device_id\":\"100000000\",\"mode\":\"siem\",\"rootkit_findings\":0,\"sca_checks\":0,"
            "\"siem_events\":0,\"version\":\"0.5.33\"}\n");
}

}  // namespace
}  // namespace tarvexo::agent
