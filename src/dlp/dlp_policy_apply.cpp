#include "dlp/dlp_policy_apply.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <stop_token>
#include <thread>

#include "dlp/dlp_browser_endpoint.hpp"
#include "dlp/dlp_guard_loop.hpp"
#include "dlp/dlp_host_enforcement.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kLogTarget = "tarvexo_core::dlp";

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

// One serial worker runs host enforcement, in the order the policies were put in
// force. The worker owns its thread: it is stopped and joined when the worker goes
// (runs still queued then are dropped; the next start applies the stored policy
// again). Lock order: a leaf; no step runs under it.
struct HostEnforcementRun {
  DlpPolicyConfig policy;
  HostEnforcementFlags flags;
  HostLayout layout;
  HostEnforcementTicket ticket = 0;
};

struct HostEnforcementWorker {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<HostEnforcementRun> queued;
  bool running = false;
  std::once_flag started;
  // Last: joined before the queue it reads goes.
  std::jthread thread;

  ~HostEnforcementWorker() {
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
  }

  void serve(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    while (changed.wait(lock, stop, [&] { return !queued.empty(); })) {
      HostEnforcementRun run = std::move(queued.front());
      queued.pop_front();
      running = true;
      lock.unlock();
      run_dlp_host_enforcement(std::move(run.policy), run.flags.hosts, run.flags.extension, run.layout, run.ticket);
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }
};

HostEnforcementWorker& host_enforcement_worker() {
  // What the runs use is made first, so that it outlives the worker joined at exit.
  (void)dlp_files_mutex();
  (void)current_host_layout();
  static HostEnforcementWorker worker;
  return worker;
}

void start_host_enforcement_thread(DlpPolicyConfig policy, HostEnforcementFlags flags) {
  // The ticket is taken now, in the order the policies were put in force.
  const HostEnforcementTicket ticket = take_host_enforcement_ticket();
  auto& worker = host_enforcement_worker();
  try {
    std::call_once(worker.started, [&worker] {
      worker.thread = std::jthread([&worker](std::stop_token stop) { worker.serve(stop); });
    });
  } catch (const std::system_error& error) {
    log_warn(kLogTarget, std::string("DLP host enforcement thread not started: ") + error.what());
    return;
  }
  {
    std::lock_guard lock(worker.mutex);
    worker.queued.push_back({std::move(policy), flags, current_host_layout(), ticket});
  }
  worker.changed.notify_all();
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
  auto& worker = host_enforcement_worker();
  std::unique_lock lock(worker.mutex);
  worker.changed.wait(lock, [&] { return worker.queued.empty() && !worker.running; });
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
