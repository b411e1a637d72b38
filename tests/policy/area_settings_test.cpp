#include "policy/area_settings.hpp"

#include <gtest/gtest.h>

namespace tarvexo::policy {
namespace {

// Every field an area reads set away from its default.
AgentPolicy policy_off_the_defaults() {
  AgentPolicy policy;
  policy.version = "2024.06-r3";
  policy.fim_paths = {"/opt/payroll", "/etc/hosts"};
  policy.fim_ignore = {"*.tmp"};
  policy.fim_nodiff = {"*.db"};
  policy.fim_recursive = true;
  policy.fim_restrict = {"*.conf"};
  policy.log_files = {"/var/log/app.log"};
  policy.log_keywords = {"denied"};
  policy.log_commands = {{"listen", "open_ports", "22,443"}};
  policy.log_multiline = true;
  policy.log_multiline_regex = "^\\d{4}-";
  policy.realtime_fim = false;
  policy.docker_monitor = false;
  policy.yara_rules = {"rule r { condition: true }"};
  policy.yara_auto_quarantine = true;
  inventory::sca::CustomScaRule sca;
  sca.id = "ssh-root";
  sca.title = "SSH root";
  policy.custom_sca_checks = {sca};
  policy.sigma_rules = {*json::parse(R"({"title":"whoami"})")};
  return policy;
}

TEST(AreaSettings, EachAreaGetsItsFieldsOfThePolicy) {
  const AgentPolicy policy = policy_off_the_defaults();

  siem::SiemSettings siem;
  siem.policy_version = "2024.06-r3";
  siem.log_files = {"/var/log/app.log"};
  siem.log_keywords = {"denied"};
  siem.log_multiline = true;
  siem.log_multiline_regex = "^\\d{4}-";
  siem.log_commands = {{"listen", "open_ports", "22,443"}};
  siem.docker_monitor = false;
  siem.sigma_rules = policy.sigma_rules;
  EXPECT_EQ(siem_settings(policy), siem);

  inventory::InventorySettings inventory;
  inventory.custom_sca_checks = policy.custom_sca_checks;
  inventory.fim_paths = {"/opt/payroll", "/etc/hosts"};
  inventory.fim_ignore = {"*.tmp"};
  inventory.fim_nodiff = {"*.db"};
  inventory.fim_recursive = true;
  inventory.fim_restrict = {"*.conf"};
  EXPECT_EQ(inventory_settings(policy), inventory);

  detection::fim::FimSettings fim;
  fim.paths = {"/opt/payroll", "/etc/hosts"};
  fim.realtime = false;
  fim.yara_rules = {"rule r { condition: true }"};
  fim.yara_auto_quarantine = true;
  EXPECT_EQ(fim_settings(policy), fim);
}

// The areas' own defaults stand for the empty policy, so that an area called without
// a policy behaves as under the default one.
TEST(AreaSettings, TheDefaultPolicyGivesTheDefaultRecords) {
  const AgentPolicy defaults;
  EXPECT_EQ(siem_settings(defaults), siem::SiemSettings{});
  EXPECT_EQ(inventory_settings(defaults), inventory::InventorySettings{});
  EXPECT_EQ(fim_settings(defaults), detection::fim::FimSettings{});
}

}  // namespace
}  // namespace tarvexo::policy
