#include "inventory/sca/sca_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/probe_runner.hpp"
#include "inventory/sca/builtin_checks.hpp"

namespace tarvexo::inventory::sca {
namespace {

const std::vector<std::string> kNetworkFrameworks = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001", "KVKK"};
const std::vector<std::string> kProtectionFrameworks = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001"};

ScaCheckResult row(std::string severity, std::string status) {
  ScaCheckResult r;
  r.severity = std::move(severity);
  r.status = std::move(status);
  return r;
}

TEST(MapCheckToFrameworks, FirstMatchingGroupCaseSensitive) {
  EXPECT_EQ(map_check_to_frameworks("MAC_FIREWALL"), kProtectionFrameworks);
  EXPECT_EQ(map_check_to_frameworks("linux_ssh_audit"), kNetworkFrameworks);
  EXPECT_EQ(map_check_to_frameworks("mac_firewall"), kNetworkFrameworks);
  EXPECT_EQ(map_check_to_frameworks("disk_luks"),
            (std::vector<std::string>{"CIS", "PCI-DSS", "HIPAA", "GDPR", "KVKK", "ISO27001"}));
  EXPECT_EQ(map_check_to_frameworks("ps_accounting"),
            (std::vector<std::string>{"CIS", "5651", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"}));
  EXPECT_EQ(map_check_to_frameworks("etc_shadow_mode"),
            (std::vector<std::string>{"CIS", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"}));
  EXPECT_EQ(map_check_to_frameworks(""), kProtectionFrameworks);
}

TEST(ComputeScaScore, WeightsAndHalfWeights) {
  EXPECT_EQ(compute_sca_score({}), 100);
  EXPECT_EQ(compute_sca_score({row("critical", "warn")}), 46);
  EXPECT_EQ(compute_sca_score({row("high", "pass"), row("critical", "warn")}), 68);
  // "High" is not "high": it weighs 3, so its "warn" earns 1 of 3.
  EXPECT_EQ(compute_sca_score({row("High", "warn")}), 33);
  EXPECT_EQ(compute_sca_score({row("low", "fail"), row("medium", "Pass")}), 0);
}

TEST(ComputeScaScore, BuiltinBenchmarkWeighs174) {
  // No probe answers, so every row takes its empty-output status; then make all
  // pass.
  ScopedProbeTable probes({});
  auto rows = run_builtin_macos_checks();
  for (auto& r : rows) r.status = "pass";
  EXPECT_EQ(compute_sca_score(rows), 100);
  // One failing 15-weight row out of 174: 159 * 100 / 174.
  rows[0].status = "fail";
  ASSERT_EQ(rows[0].id, "mac_filevault");
  EXPECT_EQ(compute_sca_score(rows), 91);
  // Only FileVault passing: 15 of 174.
  for (auto& r : rows) r.status = "fail";
  rows[0].status = "pass";
  EXPECT_EQ(compute_sca_score(rows), 15 * 100 / 174);
}

}  // namespace
}  // namespace tarvexo::inventory::sca
