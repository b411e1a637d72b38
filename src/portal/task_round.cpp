#include "portal/task_round.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "actions/action_executor.hpp"
#include "collectors/netprobe/probe_upload.hpp"
#include "delivery/install_tasks.hpp"
#include "delivery/update/update_check.hpp"
#include "foundation/directories.hpp"
#include "foundation/unix_time.hpp"

namespace tarvexo::portal {

namespace {

using H = TaskHandler;
using R = TaskRefresh;

// Every known kind and its runner, in the order of the kinds table.
constexpr std::array<TaskDispatch, kKnownTaskKindCount> kTaskDispatchTable = {{
    {"flush_dns", H::response_action, R::never},
    {"clean_temp", H::response_action, R::never},
    {"restart_spooler", H::response_action, R::never},
    {"net_reset", H::response_action, R::never},
    {"event_errors", H::response_action, R::never},
    {"collect_inventory", H::refresh_report, R::always},
    {"gpupdate", H::response_action, R::never},
    {"winget_list_upgrades", H::response_action, R::never},
    {"winget_upgrade_all", H::response_action, R::when_ok},
    {"winget_install", H::response_action, R::when_ok},
    {"winget_uninstall", H::response_action, R::when_ok},
    {"windows_update_install", H::response_action, R::when_ok},
    {"windows_update_scan", H::response_action, R::never},
    {"windows_update_rollback", H::response_action, R::when_ok},
    {"install_msi_url", H::install_msi_url, R::when_ok},
    {"install_catalog_app", H::install_catalog_app, R::when_ok},
    {"uninstall_catalog_app", H::response_action, R::when_ok},
    {"install_offline_patch", H::install_offline_patch, R::when_ok},
    {"service_action", H::response_action, R::when_ok},
    {"kill_process", H::response_action, R::never},
    {"isolate_network", H::isolate_network, R::when_ok},
    {"unisolate_network", H::unisolate_network, R::when_ok},
    {"run_script", H::response_action, R::never},
    {"lan_discover", H::response_action, R::never},
    {"wake_on_lan", H::response_action, R::never},
    {"poll_network_probes", H::poll_network_probes, R::never},
    {"snmp_poll", H::response_action, R::never},
    {"install_sysmon", H::response_action, R::never},
    {"apply_asr", H::response_action, R::never},
    {"backstage_cmd", H::response_action, R::never},
    {"backstage_ls", H::response_action, R::never},
    {"backstage_eventlog", H::response_action, R::never},
    {"backstage_procs", H::response_action, R::never},
    {"backstage_services", H::response_action, R::never},
    {"backstage_file_read", H::response_action, R::never},
    {"backstage_file_download", H::file_download, R::never},
    {"backstage_file_upload", H::file_upload, R::never},
    {"backstage_file_delete", H::response_action, R::never},
    {"backstage_reg_ls", H::response_action, R::never},
    {"backstage_reg_set", H::response_action, R::never},
    {"backstage_reg_delete", H::response_action, R::never},
    {"backstage_pty", H::pty_session, R::never},
    {"close_rdp_port", H::response_action, R::never},
    {"open_rdp_port", H::response_action, R::never},
    {"prompt_reboot", H::response_action, R::never},
    {"cancel_reboot", H::response_action, R::never},
    {"show_notice", H::show_notice, R::never},
    {"sfc_verify", H::response_action, R::never},
    {"check_update_now", H::check_update_now, R::never},
    {"enable_firewall", H::response_action, R::when_ok},
    {"defender_quick_scan", H::response_action, R::never},
    {"block_ip", H::response_action, R::never},
    {"unblock_ip", H::response_action, R::never},
    {"escrow_bitlocker", H::response_action, R::never},
    {"rotate_laps", H::response_action, R::never},
    {"ad_unlock_user", H::response_action, R::never},
    {"ad_reset_password", H::response_action, R::never},
    {"ad_disable_user", H::response_action, R::never},
    {"disable_local_user", H::response_action, R::never},
    {"enable_local_user", H::response_action, R::never},
    {"ioc_hunt", H::response_action, R::never},
    {"enable_tamper_protection", H::response_action, R::never},
    {"rootkit_scan", H::response_action, R::never},
    {"sca_audit", H::refresh_report, R::always},
    {"apply_baseline", H::response_action, R::never},
    {"dlp_discovery_scan", H::response_action, R::never},
    {"dlp_enforce", H::response_action, R::never},
    {"apply_power_plan", H::response_action, R::never},
    {"reboot_and_continue", H::response_action, R::never},
    {"quarantine_file", H::response_action, R::never},
    {"restore_quarantine", H::response_action, R::never},
}};

}  // namespace

std::span<const TaskDispatch> task_dispatch_table() { return kTaskDispatchTable; }

const TaskDispatch* find_task_dispatch(std::string_view kind) {
  auto it = std::ranges::find(kTaskDispatchTable, kind, &TaskDispatch::kind);
  return it == kTaskDispatchTable.end() ? nullptr : &*it;
}

TaskRunners default_task_runners() {
  TaskRunners runners;
  runners.set_network_isolation = [](const std::string&, bool) {
    return actions::ActionResult{false, std::string(kIsolationIncomplete)};
  };
  runners.run_response_action = &actions::run_response_action;
  runners.run_catalog_app_task = &delivery::run_catalog_app_task;
  runners.run_msi_url_task = &delivery::run_msi_url_task;
  runners.run_offline_patch_task = &delivery::run_offline_patch_task;
  runners.upload_probe_results = &collectors::netprobe::upload_probe_results;
  runners.request_update_check = &delivery::update::request_update_check;
  runners.run_show_notice_task = [](NoticeTask task) { return run_show_notice_task(std::move(task)); };
  runners.run_file_transfer_task = &remote::run_file_transfer_task;
  runners.run_pty_session_task = [](PtySessionTask task) {
    return run_pty_session_task(std::move(task));
  };
  return runners;
}

TaskSlotSet process_task_slots() {
  return TaskSlotSet{notice_slots(), pty_session_slots(), file_transfer_slots()};
}

TaskRoundEnvironment default_task_round_environment() {
  TaskRoundEnvironment environment;
  environment.load_keyring = [] { return load_task_keyring(); };
  environment.config_dir = [] { return agent_config_dir(); };
  environment.clock = [] { return unix_time_now_secs(); };
  environment.replay_store = &process_seen_task_store();
  environment.runners = default_task_runners();
  environment.slots = process_task_slots();
  return environment;
}

boost::asio::awaitable<bool> run_task_round(std::vector<EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode) {
  co_return co_await run_task_round(std::move(tasks), std::move(client), std::move(portal_base_url),
                                    std::move(enroll_key), std::move(device_id), std::move(host_key),
                                    mode, default_task_round_environment());
}

// Not handled yet: no task is run and nothing is posted.
boost::asio::awaitable<bool> run_task_round(std::vector<EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode,
                                            TaskRoundEnvironment environment) {
  (void)tasks;
  (void)client;
  (void)portal_base_url;
  (void)enroll_key;
  (void)device_id;
  (void)host_key;
  (void)mode;
  (void)environment;
  co_return false;
}

}  // namespace tarvexo::portal
