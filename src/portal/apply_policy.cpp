#include "portal/apply_policy.hpp"

#include "delivery/metering.hpp"
#include "delivery/software_center_link.hpp"
#include "detection/honeypot.hpp"
#include "dlp/dlp_policy_apply.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "policy/area_settings.hpp"
#include "policy/platform_policies.hpp"

namespace tarvexo::portal {
namespace fs = std::filesystem;
namespace {

bool is_roll_back(const policy::AgentPolicy& applied, const policy::AgentPolicy& incoming) {
  return applied.policy_seq != 0 && incoming.policy_seq < applied.policy_seq;
}

}  // namespace

const PolicyApplyServices& agent_policy_apply_services() {
  static const PolicyApplyServices services{
      .publish_software_center_url =
          [](std::string_view url) { delivery::publish_software_center_url(url); },
      .apply_peer_cache_policy = &delivery::peercache::apply_peer_cache_policy,
      .apply_dlp_policy = {},
      .set_metering_rules = &delivery::set_metering_rules,
      .setup_canary_dirs = &detection::setup_canary_dirs,
      .start_honeypot_listeners = &detection::start_honeypot_listeners,
      .apply_platform_policies =
          [](const policy::AgentPolicy& policy, const fs::path& config_dir) {
            policy::apply_platform_policies(policy, config_dir);
          },
      .stop_fim_watcher = &detection::fim::stop_fim_watcher,
      .start_realtime_fim_watch =
          [](const policy::AgentPolicy& policy, const std::vector<fs::path>& canary_dirs) {
            return detection::fim::start_realtime_fim_watch(policy::fim_settings(policy), canary_dirs);
          },
  };
  return services;
}

PolicyApplyServices agent_policy_apply_services(std::shared_ptr<dlp::DlpService> dlp) {
  PolicyApplyServices services = agent_policy_apply_services();
  services.apply_dlp_policy = [dlp](const dlp::DlpPolicyConfig& policy) { dlp::apply_dlp_policy(*dlp, policy); };
  return services;
}

void hand_out_detection_modules(const policy::AgentPolicy& policy, const fs::path& config_dir,
                                detection::CanaryGuard& canary_guard,
                                std::optional<detection::fim::FimWatcherHandle>& fim_watcher,
                                const PolicyApplyServices& services) {
  services.setup_canary_dirs(canary_guard, policy.canary_dirs, policy.canary_auto_isolate);
  services.start_honeypot_listeners(policy.honeypot_ports);
  services.apply_platform_policies(policy, config_dir);
  // The old watcher is stopped before the new one starts: two never run at once.
  if (fim_watcher) {
    auto running = std::move(*fim_watcher);
    fim_watcher.reset();
    services.stop_fim_watcher(std::move(running));
  }
  fim_watcher = services.start_realtime_fim_watch(policy, canary_guard.dirs);
}

bool apply_signed_policy(std::string_view device_id, const fs::path& config_dir,
                         std::optional<policy::SignedAgentPolicy> envelope, AppliedPolicy& applied,
                         detection::CanaryGuard& canary_guard,
                         std::optional<detection::fim::FimWatcherHandle>& fim_watcher,
                         const PolicyApplyServices& services) {
  if (!envelope) return false;
  // Compared with the envelope last applied, not with the document's own version: a
  // document that names another version than its envelope would otherwise be
  // verified, stored and handed out again at every check-in.
  if (applied.envelope_version == envelope->version) return false;

  const std::int64_t now = unix_time_now_secs();
  const trust::TaskKeyring keyring = trust::load_task_keyring();
  auto verified = policy::verify_signed_policy(keyring.entries, device_id, *envelope, now);
  if (!verified || is_roll_back(applied.policy, *verified)) return false;
  policy::AgentPolicy& policy = *verified;

  // Stored before any module sees the policy; a failed write still lets it apply.
  (void)write_private_file_atomic(config_dir, policy::kSignedPolicyFileName,
                                  policy::signed_policy_file_text(*envelope));
  (void)policy::write_agent_policy_file(config_dir, policy);

  hand_out_policy_sections(policy, services);
  hand_out_detection_modules(policy, config_dir, canary_guard, fim_watcher, services);

  applied.policy = std::move(policy);
  applied.envelope_version = std::move(envelope->version);
  return true;
}

AppliedPolicy load_stored_policy(const fs::path& config_dir, const trust::TaskKeyring& keyring,
                                 std::string_view device_id) {
  const fs::path path = config_dir / policy::kSignedPolicyFileName;
  if (path_has_symlink_component(path)) return {};
  auto text = read_file_capped(path, policy::kMaxSignedPolicyFileBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  auto envelope = policy::parse_signed_policy(*text);
  if (!envelope) return {};
  // A stored envelope is never refused for its age: its own expiry is the time.
  auto verified = policy::verify_signed_policy(keyring.entries, device_id, *envelope, envelope->exp);
  if (!verified) return {};
  return AppliedPolicy{std::move(*verified), std::move(envelope->version)};
}

}  // namespace tarvexo::portal
