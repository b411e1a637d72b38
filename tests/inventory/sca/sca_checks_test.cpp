#include "inventory/sca/sca_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/probe_runner.hpp"
#include "inventory/sca/builtin_checks.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory::sca {
namespace {

CustomScaRule rule(std::string id, std::string target) {
  CustomScaRule r;
  r.id = std::move(id);
  r.check_type = "file_exists";
  r.target = std::move(target);
  return r;
}

class RunScaChecks : public ::testing::Test {
 protected:
  test::TempSystemRoot root_;
  ScopedProbeTable probes_{{}};
};

TEST_F(RunScaChecks, BuiltinRowsAlone) {
  const auto rows = run_sca_checks({});
  ASSERT_EQ(rows.size(), kBuiltinCheckCount);
  EXPECT_EQ(rows.front().id, "mac_filevault");
  EXPECT_EQ(rows.back().id, "mac_secure_keyboard_terminal");
  EXPECT_EQ(probes_.calls().size(), kBuiltinCheckCount - 1);
}

TEST_F(RunScaChecks, FirstFiftyRulesWithIdAndTargetOrSubChecks) {
  const std::string target = root_.path().string();
  std::vector<CustomScaRule> rules;
  for (int i = 0; i < 60; ++i) rules.push_back(rule(" r" + std::to_string(i) + " ", target));
  rules[2].id = " \t";
  rules[4].target = " ";  // no target and no sub-checks: dropped
  rules[5].target = "";
  rules[5].sub_checks = {{.check_type = "dir_exists", .target = target, .expected = {}, .negate = false}};
  const auto rows = run_sca_checks(rules);
  ASSERT_EQ(rows.size(), kBuiltinCheckCount + 48);
  EXPECT_EQ(rows[kBuiltinCheckCount].id, "r0");
  EXPECT_EQ(rows[kBuiltinCheckCount + 2].id, "r3");
  EXPECT_EQ(rows[kBuiltinCheckCount + 3].id, "r5");
  EXPECT_EQ(rows[kBuiltinCheckCount + 3].detail, "condition(all): pass: is_dir=true");
  EXPECT_EQ(rows.back().id, "r49");

  rules[4].target = target;
  EXPECT_EQ(run_sca_checks(rules).size(), kBuiltinCheckCount + 49);
}

TEST_F(RunScaChecks, ReusedIdsAndGivenFrameworkListsAreKept) {
  auto reused = rule("mac_firewall", root_.path().string());
  auto listed = rule("custom_listed", root_.path().string());
  listed.compliance = {""};
  const auto rows = run_sca_checks({reused, listed});
  ASSERT_EQ(rows.size(), kBuiltinCheckCount + 2);
  EXPECT_EQ(rows[1].id, "mac_firewall");
  EXPECT_EQ(rows[kBuiltinCheckCount].id, "mac_firewall");
  EXPECT_EQ(rows[kBuiltinCheckCount].compliance, rows[1].compliance);
  EXPECT_EQ(rows[kBuiltinCheckCount + 1].compliance, std::vector<std::string>{""});
  for (const auto& row : rows) EXPECT_FALSE(row.compliance.empty()) << row.id;
}

}  // namespace
}  // namespace tarvexo::inventory::sca
