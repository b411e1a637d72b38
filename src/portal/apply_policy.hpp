#pragma once
// Applying a verified policy: the single place where a signed policy from the portal
// becomes the policy in force. It is verified, guarded against roll-back, stored,
// and handed to the modules it configures in a fixed order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/peercache/peer_cache_policy.hpp"
#include "detection/canary.hpp"
#include "detection/fim/realtime_watcher.hpp"
#include "dlp/dlp_policy.hpp"
#include "dlp/dlp_service.hpp"
#include "policy/agent_policy.hpp"
#include "policy/signed_policy.hpp"
#include "trust/task_keyring.hpp"

namespace tarvexo::portal {

// The policy in force and the version of the envelope it came from. Reports show the
// document's own version; whether an envelope is new is decided by the envelope's.
struct AppliedPolicy {
  policy::AgentPolicy policy;
  // None while the default policy is in force.
  std::optional<std::string> envelope_version;
};

// The modules a policy is handed to, in the order they are called. The defaults are
// the agent's own modules.
struct PolicyApplyServices {
  std::function<void(std::string_view)> publish_software_center_url;
  std::function<void(const delivery::peercache::DeliveryPolicyConfig&)> apply_peer_cache_policy;
  std::function<void(const dlp::DlpPolicyConfig&)> apply_dlp_policy;
  std::function<void(const std::vector<std::string>&)> set_metering_rules;
  std::function<void(detection::CanaryGuard&, const std::vector<std::string>&, bool)>
      setup_canary_dirs;
  std::function<void(std::span<const std::uint16_t>)> start_honeypot_listeners;
  std::function<void(const policy::AgentPolicy&, const std::filesystem::path&)> apply_platform_policies;
  std::function<void(detection::fim::FimWatcherHandle)> stop_fim_watcher;
  std::function<std::optional<detection::fim::FimWatcherHandle>(
      const policy::AgentPolicy&, const std::vector<std::filesystem::path>&)>
      start_realtime_fim_watch;
};

// The agent's own modules. Outside a session there is no DLP service to apply a DLP
// policy to, and `apply_dlp_policy` is empty; the session's own modules have it.
const PolicyApplyServices& agent_policy_apply_services();
PolicyApplyServices agent_policy_apply_services(std::shared_ptr<dlp::DlpService> dlp);

// Applies the reply's envelope when it is new, verifies against the task key ring,
// and is not a roll-back: stores both policy files, hands the policy out, restarts the
// file watcher and makes the policy the applied one. True when it did; false when
// nothing changed. Refusals are neither logged nor returned.
bool apply_signed_policy(std::string_view device_id, const std::filesystem::path& config_dir,
                         std::optional<policy::SignedAgentPolicy> envelope, AppliedPolicy& applied,
                         detection::CanaryGuard& canary_guard,
                         std::optional<detection::fim::FimWatcherHandle>& fim_watcher,
                         const PolicyApplyServices& services = agent_policy_apply_services());

// The sections a policy carries for other modules, each handed out only when present
// (metering rules only when not empty): software centre link, peer cache, DLP policy,
// metering rules. What is absent leaves the module's earlier settings in force.
// `Sections` is the policy itself or any record with the same four members (the
// enrolment reply's own copies of them).
template <class Sections>
void hand_out_policy_sections(const Sections& sections,
                              const PolicyApplyServices& services = agent_policy_apply_services()) {
  if (sections.software_center_url) services.publish_software_center_url(*sections.software_center_url);
  if (sections.delivery_policy) services.apply_peer_cache_policy(*sections.delivery_policy);
  if (sections.dlp_policy && services.apply_dlp_policy) services.apply_dlp_policy(*sections.dlp_policy);
  if (!sections.metering_rules.empty()) services.set_metering_rules(sections.metering_rules);
}

// What every policy in force gets, at session start as after each new policy, in this
// order: the canary directories, the honeypot ports, the platform items, then the file
// watcher (a running one stopped first) started with the guard's directories.
void hand_out_detection_modules(const policy::AgentPolicy& policy, const std::filesystem::path& config_dir,
                                detection::CanaryGuard& canary_guard,
                                std::optional<detection::fim::FimWatcherHandle>& fim_watcher,
                                const PolicyApplyServices& services = agent_policy_apply_services());

// The policy stored by the last applied envelope, verified again with the envelope's
// own `exp` as the time so that it stays in force after expiry. The default policy
// when the file is missing, behind a symbolic link, unreadable or fails verification.
AppliedPolicy load_stored_policy(const std::filesystem::path& config_dir,
                                 const trust::TaskKeyring& keyring, std::string_view device_id);

}  // namespace tarvexo::portal
