#include "foundation/agent_mode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

constexpr AgentMode kFull = AgentMode::full;
constexpr AgentMode kSiemActive = AgentMode::siem_active;
constexpr AgentMode kSiem = AgentMode::siem;

// Kinds allowed in `siem` observe only; kinds allowed down to `siem-active` contain
// or respond; the rest run only in `full`.
constexpr std::array<KnownTaskKind, kKnownTaskKindCount> kKnownTaskKinds = {{
    {"flush_dns", kFull},
    {"clean_temp", kFull},
    {"restart_spooler", kFull},
    {"net_reset", kFull},
    {"event_errors", kFull},
    {"collect_inventory", kSiem},
    {"gpupdate", kFull},
    {"winget_list_upgrades", kFull},
    {"winget_upgrade_all", kFull},
    {"winget_install", kFull},
    {"winget_uninstall", kFull},
    {"windows_update_install", kFull},
    {"windows_update_scan", kFull},
    {"windows_update_rollback", kFull},
    {"install_msi_url", kFull},
    {"install_catalog_app", kFull},
    {"uninstall_catalog_app", kFull},
    {"install_offline_patch", kFull},
    {"service_action", kSiemActive},
    {"kill_process", kSiemActive},
    {"isolate_network", kSiemActive},
    {"unisolate_network", kSiemActive},
    {"run_script", kFull},
    {"lan_discover", kFull},
    {"wake_on_lan", kFull},
    {"poll_network_probes", kSiem},
    {"snmp_poll", kSiem},
    {"install_sysmon", kSiemActive},
    {"apply_asr", kSiemActive},
    {"backstage_cmd", kFull},
    {"backstage_ls", kFull},
    {"backstage_eventlog", kFull},
    {"backstage_procs", kFull},
    {"backstage_services", kFull},
    {"backstage_file_read", kFull},
    {"backstage_file_download", kFull},
    {"backstage_file_upload", kFull},
    {"backstage_file_delete", kFull},
    {"backstage_reg_ls", kFull},
    {"backstage_reg_set", kFull},
    {"backstage_reg_delete", kFull},
    {"backstage_pty", kFull},
    {"close_rdp_port", kSiemActive},
    {"open_rdp_port", kSiemActive},
    {"prompt_reboot", kFull},
    {"cancel_reboot", kFull},
    {"show_notice", kSiem},
    {"sfc_verify", kFull},
    {"check_update_now", kSiem},
    {"enable_firewall", kSiemActive},
    {"defender_quick_scan", kSiemActive},
    {"block_ip", kSiemActive},
    {"unblock_ip", kSiemActive},
    {"escrow_bitlocker", kFull},
    {"rotate_laps", kSiemActive},
    {"ad_unlock_user", kFull},
    {"ad_reset_password", kFull},
    {"ad_disable_user", kFull},
    {"disable_local_user", kSiemActive},
    {"enable_local_user", kSiemActive},
    {"ioc_hunt", kSiem},
    {"enable_tamper_protection", kSiemActive},
    {"rootkit_scan", kSiem},
    {"sca_audit", kSiem},
    {"apply_baseline", kFull},
    {"dlp_discovery_scan", kFull},
    {"dlp_enforce", kFull},
    {"apply_power_plan", kFull},
    {"reboot_and_continue", kFull},
    {"quarantine_file", kSiemActive},
    {"restore_quarantine", kSiemActive},
}};

struct ModeName {
  std::string_view name;
  AgentMode mode;
};

// The first entry of each mode is its canonical name.
constexpr std::array<ModeName, 4> kModeNames = {{
    {"full", kFull},
    {"siem-active", kSiemActive},
    {"siem_active", kSiemActive},
    {"siem", kSiem},
}};

const KnownTaskKind* find_task_kind(std::string_view kind) {
  auto it = std::ranges::find(kKnownTaskKinds, kind, &KnownTaskKind::kind);
  return it == kKnownTaskKinds.end() ? nullptr : &*it;
}

}  // namespace

std::optional<AgentMode> parse_agent_mode(std::string_view text) {
  std::string folded = ascii_lowercase(trim(text));
  if (folded.empty()) return std::nullopt;
  auto it = std::ranges::find(kModeNames, folded, &ModeName::name);
  if (it == kModeNames.end()) return std::nullopt;
  return it->mode;
}

std::string_view agent_mode_name(AgentMode mode) {
  auto it = std::ranges::find(kModeNames, mode, &ModeName::mode);
  return it == kModeNames.end() ? agent_mode_name(kDefaultAgentMode) : it->name;
}

AgentMode more_restrictive_mode(AgentMode a, AgentMode b) { return std::max(a, b); }

std::span<const KnownTaskKind> known_task_kinds() { return kKnownTaskKinds; }

bool is_known_task_kind(std::string_view kind) { return find_task_kind(kind) != nullptr; }

bool task_kind_allowed_in_mode(AgentMode mode, std::string_view kind) {
  const KnownTaskKind* known = find_task_kind(kind);
  return known != nullptr && mode <= known->most_restrictive_mode;
}

}  // namespace tarvexo
