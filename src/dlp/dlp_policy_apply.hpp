#pragma once
// Putting a DLP policy in force in the session's DLP service: the host enforcement a
// change asks for, and the local endpoint and guard loop an enabled policy switches on.

#include <functional>
#include <optional>

#include "dlp/dlp_policy.hpp"
#include "dlp/dlp_service.hpp"

namespace tarvexo::dlp {

// None when host enforcement need not run: the policy stays off, or stays on with
// nothing changed that the host steps use. A change of `enabled` sets both flags;
// otherwise `usb_mode`, `usb_allowlist` and `blocked_cloud_domains` set the hosts
// flag, and the browser, AI, token, extension and portal fields the extension flag.
// Lists are compared in order: a reordered list is a change.
std::optional<HostEnforcementFlags> host_enforcement_flags(const DlpPolicyConfig& previous,
                                                           const DlpPolicyConfig& next);

// What `apply_dlp_policy` starts: host enforcement off the caller's thread, the local
// endpoint and the guard loop.
struct DlpPolicyApplyServices {
  std::function<void(DlpPolicyConfig policy, HostEnforcementFlags flags)> start_host_enforcement;
  std::function<void()> start_browser_endpoint;
  std::function<void()> start_guard_loop;
};
// The service's serial host enforcement worker, endpoint and guard loop.
DlpPolicyApplyServices default_dlp_policy_apply_services(DlpService& service);

// The copy of `policy` the host steps work on: without an `extension_id` of its own it
// takes the previous policy's, so the files written for that one can be removed.
DlpPolicyConfig with_previous_extension_id(const DlpPolicyConfig& policy,
                                           const DlpPolicyConfig& previous);

// For an enabled policy, starts the local endpoint when browser or AI protection is on
// and the guard loop when a guard is on. Nothing is stopped here: the service runs
// them until the session stops it.
void start_dlp_services(const DlpPolicyConfig& policy, const DlpPolicyApplyServices& services);

// Makes a copy of the policy the policy in force and saves it; when the change asks
// for it, queues host enforcement with a copy that keeps the previous `extension_id`
// if the new one has none (so the files written for it can be removed); then, for an
// enabled policy, starts the endpoint and the guard loop its switches ask for.
void apply_dlp_policy(DlpService& service, const DlpPolicyConfig& policy);
void apply_dlp_policy_with(DlpService& service, const DlpPolicyConfig& policy, const DlpPolicyApplyServices& services);

// At session start: the policy saved in the service's configuration directory is
// applied again when it is enabled. A missing file, one behind a symbolic link, an
// unreadable one or one that is not a policy changes nothing.
void load_dlp_policy_file(DlpService& service);

}  // namespace tarvexo::dlp
