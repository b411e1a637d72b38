#include "policy/area_settings.hpp"

namespace tarvexo::policy {

siem::SiemSettings siem_settings(const AgentPolicy& policy) {
  return siem::SiemSettings{
      .policy_version = policy.version,
      .log_files = policy.log_files,
      .log_keywords = policy.log_keywords,
      .log_multiline = policy.log_multiline,
      .log_multiline_regex = policy.log_multiline_regex,
      .log_commands = policy.log_commands,
      .docker_monitor = policy.docker_monitor,
      .sigma_rules = policy.sigma_rules,
  };
}

inventory::InventorySettings inventory_settings(const AgentPolicy& policy) {
  return inventory::InventorySettings{
      .custom_sca_checks = policy.custom_sca_checks,
      .fim_paths = policy.fim_paths,
      .fim_ignore = policy.fim_ignore,
      .fim_nodiff = policy.fim_nodiff,
      .fim_recursive = policy.fim_recursive,
      .fim_restrict = policy.fim_restrict,
  };
}

detection::fim::FimSettings fim_settings(const AgentPolicy& policy) {
  return detection::fim::FimSettings{
      .paths = policy.fim_paths,
      .realtime = policy.realtime_fim,
      .yara_rules = policy.yara_rules,
      .yara_auto_quarantine = policy.yara_auto_quarantine,
  };
}

}  // namespace tarvexo::policy
