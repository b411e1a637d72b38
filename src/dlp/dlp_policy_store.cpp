#include "dlp/dlp_policy_store.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "dlp/dlp_browser_endpoint.hpp"
#include "dlp/dlp_guard_loop.hpp"
#include "dlp/dlp_host_enforcement.hpp"
#include "host/directories.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kLogTarget = "tarvexo_core::dlp";

// Lock order: a leaf; consumers copy the policy and release the lock before working.
struct DlpPolicyStore {
  std::shared_mutex mutex;
  DlpPolicyConfig policy;
};

DlpPolicyStore& dlp_policy_store() {
  static DlpPolicyStore store;
  return store;
}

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

// The host enforcement threads still running.
struct HostEnforcementRuns {
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
};

// Never destroyed: a detached run may still end while the process's objects go.
HostEnforcementRuns& host_enforcement_runs() {
  static auto* runs = new HostEnforcementRuns;
  return *runs;
}

void end_host_enforcement_run() {
  auto& runs = host_enforcement_runs();
  std::lock_guard lock(runs.mutex);
  if (--runs.running == 0) runs.finished.notify_all();
}

void start_host_enforcement_thread(DlpPolicyConfig policy, HostEnforcementFlags flags) {
  // The ticket is taken now, in the order the policies were put in force, not when
  // the thread gets to run.
  const HostEnforcementTicket ticket = take_host_enforcement_ticket();
  {
    auto& runs = host_enforcement_runs();
    std::lock_guard lock(runs.mutex);
    ++runs.running;
  }
  try {
    auto run = [policy = std::move(policy), flags, ticket, layout = current_host_layout()]() mutable {
      run_dlp_host_enforcement(std::move(policy), flags.hosts, flags.extension, layout, ticket);
      end_host_enforcement_run();
    };
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& error) {
    end_host_enforcement_run();
    log_warn(kLogTarget, std::string("DLP host enforcement thread not started: ") + error.what());
  }
}

}  // namespace

void replace_dlp_policy(const DlpPolicyConfig& policy) {
  auto& store = dlp_policy_store();
  std::unique_lock lock(store.mutex);
  store.policy = clone_dlp_policy(policy);
}

DlpPolicyConfig snapshot_dlp_policy() {
  auto& store = dlp_policy_store();
  std::shared_lock lock(store.mutex);
  return clone_dlp_policy(store.policy);
}

void save_dlp_policy_file(const std::filesystem::path& config_dir, const DlpPolicyConfig& policy) {
  const std::string text = write_dlp_policy_json(policy);
  // The task thread and the portal session save with the same temporary name.
  std::lock_guard lock(dlp_files_mutex());
  // Not reported: the policy applies from memory, and the previous file stays.
  (void)write_private_file_atomic(config_dir, kDlpPolicyFileName, text);
}

void save_dlp_policy_file(const DlpPolicyConfig& policy) {
  save_dlp_policy_file(agent_config_dir(), policy);
}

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

void start_dlp_services(const DlpPolicyConfig& policy, const DlpPolicyStarters& starters) {
  if (!policy.enabled) return;
  if (policy.browser_dlp_enabled || policy.ai_governance_enabled) starters.start_browser_endpoint();
  if (policy.usb_content_guard || policy.clipboard_guard) starters.start_guard_loop();
}

DlpPolicyStarters default_dlp_policy_starters() {
  return {.start_host_enforcement = &start_host_enforcement_thread,
          .start_browser_endpoint = [] { start_dlp_browser_endpoint(); },
          .start_guard_loop = &start_dlp_guard_loop};
}

void wait_for_dlp_host_enforcement() {
  auto& runs = host_enforcement_runs();
  std::unique_lock lock(runs.mutex);
  runs.finished.wait(lock, [&] { return runs.running == 0; });
}

void apply_dlp_policy(const DlpPolicyConfig& policy) {
  apply_dlp_policy_with(policy, default_dlp_policy_starters());
}

void apply_dlp_policy_with(const DlpPolicyConfig& policy, const DlpPolicyStarters& starters) {
  const DlpPolicyConfig previous = snapshot_dlp_policy();
  replace_dlp_policy(policy);
  save_dlp_policy_file(policy);
  if (auto flags = host_enforcement_flags(previous, policy)) {
    starters.start_host_enforcement(with_previous_extension_id(policy, previous), *flags);
  }
  start_dlp_services(policy, starters);
}

void load_dlp_policy_file(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / kDlpPolicyFileName;
  if (path_has_symlink_component(path)) return;
  auto text = read_file_capped(path, kMaxDlpPolicyFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  auto policy = parse_dlp_policy_json(*text);
  if (!policy || !policy->enabled) return;
  apply_dlp_policy(*policy);
}

void load_dlp_policy_file() { load_dlp_policy_file(agent_config_dir()); }

}  // namespace tarvexo::dlp
