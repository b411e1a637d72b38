#include "dlp/dlp_policy_apply.hpp"

#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

bool host_rules_changed(const DlpPolicyConfig& a, const DlpPolicyConfig& b) {
  return a.usb_mode != b.usb_mode || a.usb_allowlist != b.usb_allowlist ||
         a.blocked_cloud_domains != b.blocked_cloud_domains;
}

bool extension_changed(const DlpPolicyConfig& a, const DlpPolicyConfig& b) {
  return a.browser_dlp_enabled != b.browser_dlp_enabled ||
         a.ai_governance_enabled != b.ai_governance_enabled ||
         a.browser_dlp_token != b.browser_dlp_token || a.extension_id != b.extension_id ||
         a.extension_update_url != b.extension_update_url || a.portal_url != b.portal_url;
}

}  // namespace

std::optional<HostEnforcementFlags> host_enforcement_flags(const DlpPolicyConfig& previous,
                                                           const DlpPolicyConfig& next) {
  if (previous.enabled != next.enabled) return HostEnforcementFlags{true, true};
  if (!next.enabled) return std::nullopt;
  const HostEnforcementFlags flags{host_rules_changed(previous, next),
                                   extension_changed(previous, next)};
  if (!flags.hosts && !flags.extension) return std::nullopt;
  return flags;
}

DlpPolicyConfig with_previous_extension_id(const DlpPolicyConfig& policy,
                                           const DlpPolicyConfig& previous) {
  DlpPolicyConfig copy = clone_dlp_policy(policy);
  if (copy.extension_id.empty()) copy.extension_id = previous.extension_id;
  return copy;
}

void start_dlp_services(const DlpPolicyConfig& policy, const DlpPolicyApplyServices& services) {
  if (!policy.enabled) return;
  if (policy.browser_dlp_enabled || policy.ai_governance_enabled) services.start_browser_endpoint();
  if (policy.usb_content_guard || policy.clipboard_guard) services.start_guard_loop();
}

DlpPolicyApplyServices default_dlp_policy_apply_services(DlpService& service) {
  return {.start_host_enforcement =
              [&service](DlpPolicyConfig policy, HostEnforcementFlags flags) {
                queue_dlp_host_enforcement(service, std::move(policy), flags);
              },
          .start_browser_endpoint = [&service] { start_dlp_browser_endpoint(service); },
          .start_guard_loop = [&service] { start_dlp_guard_loop(service); }};
}

void apply_dlp_policy(DlpService& service, const DlpPolicyConfig& policy) {
  apply_dlp_policy_with(service, policy, default_dlp_policy_apply_services(service));
}

void apply_dlp_policy_with(DlpService& service, const DlpPolicyConfig& policy, const DlpPolicyApplyServices& services) {
  const DlpPolicyConfig previous = snapshot_dlp_policy(*service.policy);
  replace_dlp_policy(*service.policy, policy);
  save_dlp_policy_file(service.host_files, service.settings.config_dir, policy);
  if (auto flags = host_enforcement_flags(previous, policy)) {
    services.start_host_enforcement(with_previous_extension_id(policy, previous), *flags);
  }
  start_dlp_services(policy, services);
}

void load_dlp_policy_file(DlpService& service) {
  const std::filesystem::path path = service.settings.config_dir / kDlpPolicyFileName;
  if (path_has_symlink_component(path)) return;
  auto text = read_file_capped(path, kMaxDlpPolicyFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  auto policy = parse_dlp_policy_json(*text);
  if (!policy || !policy->enabled) return;
  apply_dlp_policy(service, *policy);
}

}  // namespace tarvexo::dlp
