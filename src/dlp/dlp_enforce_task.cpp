#include "dlp/dlp_enforce_task.hpp"

#include <string>
#include <vector>

#include "dlp/dlp_policy_store.hpp"

namespace tarvexo::dlp {
namespace {

// The policy the task puts in force: the payload's, or the one in force when there is
// none. JSON null counts as no payload.
Result<DlpPolicyConfig> policy_from_payload(const std::optional<json::Value>& payload,
                                            const DlpPolicyConfig& previous) {
  if (!payload || payload->is_null()) return clone_dlp_policy(previous);
  if (!payload->is_object() && !payload->is_array()) return fail(std::string(kDlpPolicyUnreadable));
  auto policy = json::read<DlpPolicyConfig>(*payload);
  if (!policy) return fail(std::string(kDlpPolicyUnreadable));
  return policy;
}

}  // namespace

ActionResult run_dlp_enforce_task(DlpService& service, const std::optional<json::Value>& payload) {
  return run_dlp_enforce_task(service, payload, default_dlp_policy_apply_services(service));
}

ActionResult run_dlp_enforce_task(DlpService& service, const std::optional<json::Value>& payload,
                                  const DlpPolicyApplyServices& services) {
  const DlpPolicyConfig previous = snapshot_dlp_policy(*service.policy);
  auto read = policy_from_payload(payload, previous);
  if (!read) return {false, read.error().message};
  const DlpPolicyConfig& policy = *read;

  replace_dlp_policy(*service.policy, policy);
  const HostEnforcementTicket ticket = take_host_enforcement_ticket(service.host_files);
  save_dlp_policy_file(service.host_files, service.settings.config_dir, policy);

  const HostLayout& layout = service.settings.host_layout;
  auto usb_note = record_usb_control_rule(policy);
  auto blocked = apply_hosts_cloud_block(enforced_cloud_domains(policy), layout, service.host_files, ticket);
  auto extension = deploy_browser_extension_policy(with_previous_extension_id(policy, previous), layout,
                                                   service.host_files, ticket);
  start_dlp_services(policy, services);

  if (!usb_note) return {false, usb_note.error().message};
  if (!blocked) return {false, blocked.error().message};
  const std::string hosts_part =
      *usb_note + " Engellenen bulut alan adı: " + std::to_string(*blocked) + ".";
  if (!extension) {
    return {true, hosts_part + " (Tarayıcı politikası: " + extension.error().message + ")"};
  }
  const std::string summary = hosts_part + " " + *extension;
  return {true, policy.enabled ? summary : "Endpoint DLP kaldırıldı: " + summary};
}

}  // namespace tarvexo::dlp
