#include "actions/action_executor.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "actions/account_actions.hpp"
#include "host/action_payload.hpp"
#include "actions/command_actions.hpp"
#include "actions/file_actions.hpp"
#include "actions/network_actions.hpp"
#include "actions/package_actions.hpp"
#include "actions/power_actions.hpp"
#include "actions/process_actions.hpp"
#include "actions/registry_actions.hpp"
#include "actions/snmp_poll_action.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "detection/ioc_hunt.hpp"
#include "detection/quarantine_store.hpp"
#include "detection/rootkit_check.hpp"
#include "dlp/dlp_discovery.hpp"
#include "dlp/dlp_enforce_task.hpp"
#include "inventory/baseline.hpp"
#include "policy/asr_rules.hpp"
#include "remote/user_notice.hpp"

namespace tarvexo::actions {
namespace {

using ActionBody = ActionResult (*)(const Payload& payload);

struct ResponseAction {
  std::string_view name;
  ActionBody body;
};

constexpr std::string_view kInvalidPid = "Geçerli bir süreç kimliği (PID) belirtilmedi.";

ActionResult kill_process(const Payload& payload) {
  const auto pid = payload_count(payload, "pid");
  if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max()) {
    return ActionResult{false, std::string(kInvalidPid)};
  }
  return kill_process_by_pid(static_cast<std::uint32_t>(*pid));
}

// One row per action: its exact name and its body. Bodies owned elsewhere get the
// payload unchanged and answer for themselves.
constexpr auto kResponseActions = std::to_array<ResponseAction>({
    {"block_ip", &block_ip},
    {"unblock_ip", &unblock_ip},
    {"ioc_hunt", &detection::run_ioc_hunt},
    {"rootkit_scan", [](const Payload&) { return detection::run_rootkit_scan(); }},
    {"snmp_poll", &run_snmp_poll_action},
    {"apply_asr", &policy::run_apply_asr_task},
    {"apply_baseline", &inventory::evaluate_baseline},
    {"show_notice", &remote::show_user_notice},
    {"dlp_enforce", &dlp::run_dlp_enforce_task},
    {"dlp_discovery_scan", &dlp::run_dlp_discovery_scan},
    {"run_script", &run_script},
    {"backstage_cmd", &backstage_cmd},
    {"backstage_eventlog", &backstage_eventlog},
    {"service_action", &service_action},
    {"winget_install", &winget_install},
    {"winget_uninstall", &winget_uninstall},
    {"winget_upgrade_all", &install_all_software_updates},
    {"windows_update_install", &install_all_software_updates},
    {"windows_update_scan", &windows_update_scan},
    {"windows_update_rollback", &windows_update_rollback},
    {"uninstall_catalog_app", &uninstall_catalog_app},
    {"install_sysmon", &install_sysmon},
    {"prompt_reboot", &prompt_reboot},
    {"cancel_reboot", &cancel_reboot},
    {"reboot_and_continue", &reboot_and_continue},
    {"apply_power_plan", &apply_power_plan},
    {"enable_local_user", &enable_local_user},
    {"disable_local_user", &disable_local_user},
    {"rotate_laps", &rotate_laps},
    {"ad_unlock_user", &ad_unlock_user},
    {"ad_disable_user", &ad_disable_user},
    {"ad_reset_password", &ad_reset_password},
    {"enable_tamper_protection", &enable_tamper_protection},
    {"escrow_bitlocker", &escrow_bitlocker},
    {"wake_on_lan", &wake_on_lan},
    {"lan_discover", &lan_discover},
    {"open_rdp_port", &open_rdp_port},
    {"close_rdp_port", &close_rdp_port},
    {"backstage_reg_ls", &backstage_reg_ls},
    {"backstage_reg_set", &backstage_reg_set},
    {"backstage_reg_delete", &backstage_reg_delete},
    {"backstage_ls", [](const Payload& p) { return list_directory_action(payload_string(p, "path")); }},
    {"backstage_file_read", [](const Payload& p) { return read_file_action(payload_string(p, "path")); }},
    {"backstage_file_delete", [](const Payload& p) { return delete_file_action(payload_string(p, "path")); }},
    {"quarantine_file", &detection::run_quarantine_file_action},
    {"restore_quarantine", &detection::run_restore_quarantine_action},
    {"kill_process", &kill_process},
    {"backstage_procs", [](const Payload&) { return list_processes_action(); }},
    {"backstage_services", [](const Payload&) { return list_services_action(); }},
});

}  // namespace

ActionResult run_response_action(const std::string& name, const std::optional<json::Value>& payload) {
  for (const auto& [action_name, body] : kResponseActions) {
    if (action_name == name) return body(payload);
  }
  return run_quick_fix_action(name);
}

std::vector<std::string_view> response_action_names() {
  std::vector<std::string_view> names;
  for (const auto& action : kResponseActions) names.push_back(action.name);
  return names;
}

}  // namespace tarvexo::actions
