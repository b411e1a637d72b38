#include "portal/task_kinds.hpp"

#include <algorithm>
#include <array>

#include "actions/account_actions.hpp"
#include "actions/command_actions.hpp"
#include "actions/file_actions.hpp"
#include "actions/network_actions.hpp"
#include "actions/package_actions.hpp"
#include "actions/power_actions.hpp"
#include "actions/process_actions.hpp"
#include "detection/quarantine_store.hpp"
#include "actions/registry_actions.hpp"
#include "actions/snmp_poll_action.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "detection/ioc_hunt.hpp"
#include "detection/rootkit_check.hpp"
#include "dlp/dlp_discovery.hpp"
#include "dlp/dlp_enforce_task.hpp"
#include "inventory/baseline.hpp"
#include "policy/asr_rules.hpp"
#include "remote/user_notice.hpp"

namespace tarvexo::portal {
namespace {

constexpr AgentMode kFull = AgentMode::full;
constexpr AgentMode kSiemActive = AgentMode::siem_active;
constexpr AgentMode kSiem = AgentMode::siem;
using H = TaskHandler;
using R = TaskRefresh;

// A kind that is a quick fix: named by it, run by it.
constexpr KnownTaskKind quick_fix_kind(const actions::QuickFix& fix, AgentMode mode) {
  return KnownTaskKind{fix.name, mode, H::response_action, R::never, nullptr, nullptr, &fix};
}

// Bodies whose family takes the one value it needs, or nothing, instead of the payload.
ActionResult backstage_ls_body(const Payload& payload) {
  return actions::list_directory_action(payload_string(payload, "path"));
}
ActionResult backstage_file_read_body(const Payload& payload) {
  return actions::read_file_action(payload_string(payload, "path"));
}
ActionResult backstage_file_delete_body(const Payload& payload) {
  return actions::delete_file_action(payload_string(payload, "path"));
}
ActionResult backstage_procs_body(const Payload&) { return actions::list_processes_action(); }
ActionResult backstage_services_body(const Payload&) { return actions::list_services_action(); }
ActionResult rootkit_scan_body(const Payload&) { return detection::run_rootkit_scan(); }
ActionResult dlp_discovery_scan_body(dlp::DlpService& dlp, const Payload& payload) {
  return dlp::run_dlp_discovery_scan(dlp::snapshot_dlp_policy(*dlp.policy), payload);
}
ActionResult dlp_enforce_body(dlp::DlpService& dlp, const Payload& payload) {
  return dlp::run_dlp_enforce_task(dlp, payload);
}

// Kinds allowed in `siem` observe only; kinds allowed down to `siem-active` contain
// or respond; the rest run only in `full`. A body owned by another area gets the
// payload unchanged and answers for itself.
constexpr std::array<KnownTaskKind, kKnownTaskKindCount> kKnownTaskKinds = {{
    quick_fix_kind(actions::kFlushDns, kFull),
    quick_fix_kind(actions::kCleanTemp, kFull),
    quick_fix_kind(actions::kRestartSpooler, kFull),
    quick_fix_kind(actions::kNetReset, kFull),
    quick_fix_kind(actions::kEventErrors, kFull),
    {"collect_inventory", kSiem, H::refresh_report, R::always},
    {"gpupdate", kFull, H::response_action, R::never},
    {"winget_list_upgrades", kFull, H::response_action, R::never},
    {"winget_upgrade_all", kFull, H::response_action, R::when_ok, &actions::install_all_software_updates},
    {"winget_install", kFull, H::response_action, R::when_ok, &actions::winget_install},
    {"winget_uninstall", kFull, H::response_action, R::when_ok, &actions::winget_uninstall},
    {"windows_update_install", kFull, H::response_action, R::when_ok, &actions::install_all_software_updates},
    {"windows_update_scan", kFull, H::response_action, R::never, &actions::windows_update_scan},
    {"windows_update_rollback", kFull, H::response_action, R::when_ok, &actions::windows_update_rollback},
    {"install_msi_url", kFull, H::install_msi_url, R::when_ok},
    {"install_catalog_app", kFull, H::install_catalog_app, R::when_ok},
    {"uninstall_catalog_app", kFull, H::response_action, R::when_ok, &actions::uninstall_catalog_app},
    {"install_offline_patch", kFull, H::install_offline_patch, R::when_ok},
    {"service_action", kSiemActive, H::response_action, R::when_ok, &actions::service_action},
    {"kill_process", kSiemActive, H::response_action, R::never, &actions::kill_process_action},
    {"isolate_network", kSiemActive, H::isolate_network, R::when_ok},
    {"unisolate_network", kSiemActive, H::unisolate_network, R::when_ok},
    {"run_script", kFull, H::response_action, R::never, &actions::run_script},
    {"lan_discover", kFull, H::response_action, R::never, &actions::lan_discover},
    {"wake_on_lan", kFull, H::response_action, R::never, &actions::wake_on_lan},
    {"poll_network_probes", kSiem, H::poll_network_probes, R::never},
    {"snmp_poll", kSiem, H::response_action, R::never, &actions::run_snmp_poll_action},
    {"install_sysmon", kSiemActive, H::response_action, R::never, &actions::install_sysmon},
    {"apply_asr", kSiemActive, H::response_action, R::never, &policy::run_apply_asr_task},
    {"backstage_cmd", kFull, H::response_action, R::never, &actions::backstage_cmd},
    {"backstage_ls", kFull, H::response_action, R::never, &backstage_ls_body},
    {"backstage_eventlog", kFull, H::response_action, R::never, &actions::backstage_eventlog},
    {"backstage_procs", kFull, H::response_action, R::never, &backstage_procs_body},
    {"backstage_services", kFull, H::response_action, R::never, &backstage_services_body},
    {"backstage_file_read", kFull, H::response_action, R::never, &backstage_file_read_body},
    {"backstage_file_download", kFull, H::file_download, R::never},
    {"backstage_file_upload", kFull, H::file_upload, R::never},
    {"backstage_file_delete", kFull, H::response_action, R::never, &backstage_file_delete_body},
    {"backstage_reg_ls", kFull, H::response_action, R::never, &actions::backstage_reg_ls},
    {"backstage_reg_set", kFull, H::response_action, R::never, &actions::backstage_reg_set},
    {"backstage_reg_delete", kFull, H::response_action, R::never, &actions::backstage_reg_delete},
    {"backstage_pty", kFull, H::pty_session, R::never},
    {"close_rdp_port", kSiemActive, H::response_action, R::never, &actions::close_rdp_port},
    {"open_rdp_port", kSiemActive, H::response_action, R::never, &actions::open_rdp_port},
    {"prompt_reboot", kFull, H::response_action, R::never, &actions::prompt_reboot},
    {"cancel_reboot", kFull, H::response_action, R::never, &actions::cancel_reboot},
    {"show_notice", kSiem, H::show_notice, R::never, &remote::show_user_notice},
    {"sfc_verify", kFull, H::response_action, R::never},
    {"check_update_now", kSiem, H::check_update_now, R::never},
    {"enable_firewall", kSiemActive, H::response_action, R::when_ok},
    {"defender_quick_scan", kSiemActive, H::response_action, R::never},
    {"block_ip", kSiemActive, H::response_action, R::never, &actions::block_ip},
    {"unblock_ip", kSiemActive, H::response_action, R::never, &actions::unblock_ip},
    {"escrow_bitlocker", kFull, H::response_action, R::never, &actions::escrow_bitlocker},
    {"rotate_laps", kSiemActive, H::response_action, R::never, &actions::rotate_laps},
    {"ad_unlock_user", kFull, H::response_action, R::never, &actions::ad_unlock_user},
    {"ad_reset_password", kFull, H::response_action, R::never, &actions::ad_reset_password},
    {"ad_disable_user", kFull, H::response_action, R::never, &actions::ad_disable_user},
    {"disable_local_user", kSiemActive, H::response_action, R::never, &actions::disable_local_user},
    {"enable_local_user", kSiemActive, H::response_action, R::never, &actions::enable_local_user},
    {"ioc_hunt", kSiem, H::background_action, R::never, &detection::run_ioc_hunt},
    {"enable_tamper_protection", kSiemActive, H::response_action, R::never, &actions::enable_tamper_protection},
    {"rootkit_scan", kSiem, H::response_action, R::never, &rootkit_scan_body},
    {"sca_audit", kSiem, H::refresh_report, R::always},
    {"apply_baseline", kFull, H::response_action, R::never, &inventory::evaluate_baseline},
    {"dlp_discovery_scan", kFull, H::response_action, R::never, nullptr, &dlp_discovery_scan_body},
    {"dlp_enforce", kFull, H::response_action, R::never, nullptr, &dlp_enforce_body},
    {"apply_power_plan", kFull, H::response_action, R::never, &actions::apply_power_plan},
    {"reboot_and_continue", kFull, H::response_action, R::never, &actions::reboot_and_continue},
    {"quarantine_file", kSiemActive, H::response_action, R::never, &detection::run_quarantine_file_action},
    {"restore_quarantine", kSiemActive, H::response_action, R::never, &detection::run_restore_quarantine_action},
}};

}  // namespace

std::span<const KnownTaskKind> known_task_kinds() { return kKnownTaskKinds; }

const KnownTaskKind* find_task_kind(std::string_view kind) {
  auto it = std::ranges::find(kKnownTaskKinds, kind, &KnownTaskKind::kind);
  return it == kKnownTaskKinds.end() ? nullptr : &*it;
}

bool is_known_task_kind(std::string_view kind) { return find_task_kind(kind) != nullptr; }

bool task_kind_allowed_in_mode(AgentMode mode, std::string_view kind) {
  const KnownTaskKind* known = find_task_kind(kind);
  return known != nullptr && task_kind_allowed_in_mode(mode, *known);
}

bool task_kind_allowed_in_mode(AgentMode mode, const KnownTaskKind& kind) {
  return mode <= kind.most_restrictive_mode;
}

}  // namespace tarvexo::portal
