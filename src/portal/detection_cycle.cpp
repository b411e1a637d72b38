#include "portal/detection_cycle.hpp"

#include <iterator>
#include <utility>

#include "actions/local_active_response.hpp"
#include "actions/network_isolation.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "detection/fim/fim_snapshot.hpp"
#include "detection/fim/fim_yara_scan.hpp"
#include "detection/honeypot.hpp"
#include "detection/rootkit_check.hpp"
#include "foundation/unix_time.hpp"
#include "policy/area_settings.hpp"
#include "policy/platform_policies.hpp"
#include "portal/container_risk.hpp"

namespace tarvexo::portal {
namespace {

void append(EventList& events, EventList more) {
  events.insert(events.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

// Fills `result.events` and `result.collector_state` from one collection pass.
void collect_siem(DetectionResult& result, siem::SiemCollector collector_state,
                  const policy::AgentPolicy& policy, const DetectionServices& services) {
  siem::SiemCollectionPass pass = services.collect_siem_events(std::move(collector_state),
                                                                policy::siem_settings(policy));
  result.events = std::move(pass.events);
  result.collector_state = std::move(pass.state);
}

void check_canary(DetectionResult& result, const DetectionServices& services) {
  detection::CanaryCheckResult check = services.check_canary_decoys(result.canary_guard);
  result.canary_events = std::move(check.events);
  result.isolate_request = check.isolate;
}

// The first evaluation after a policy change is quiet: paths the new policy adds are
// taken into the baseline without being reported as created.
void fim_step(DetectionResult& result, const detection::fim::FimSnapshot& snapshot,
              const policy::AgentPolicy& policy, AgentMode mode,
              const DetectionServices& services) {
  siem::SiemCollector& state = result.collector_state;
  const bool quiet = !state.fim_policy_version.empty() && state.fim_policy_version != policy.version;
  // The scan's events are complete before append touches result.events.
  append(result.events,
         services.scan_fim_changes_with_yara(state.fim_baseline, snapshot, result.events,
                                             policy::fim_settings(policy), mode, quiet));
  state.fim_policy_version = policy.version;
}

// One batch of decisions under the lock. A poisoned state decides nothing; a failure
// while deciding poisons it.
std::vector<siem::ActiveResponseDecision> decide_batch(LocalResponseCell& cell,
                                                       const policy::AgentPolicy& policy,
                                                       const EventList& events, std::int64_t now,
                                                       const DetectionServices& services) {
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return {};
  try {
    return services.decide_local_active_responses(cell.state, policy.local_active_responses,
                                                  events, now);
  } catch (...) {
    cell.poisoned = true;
    return {};
  }
}

void local_responses(DetectionResult& result, const policy::AgentPolicy& policy,
                     LocalResponseCell* cell, const std::string& portal_base_url, AgentMode mode,
                     const DetectionServices& services) {
  if (mode == AgentMode::siem || policy.local_active_responses.empty() || cell == nullptr) return;
  const std::int64_t now = services.unix_time_now_secs();
  auto decisions = decide_batch(*cell, policy, result.events, now, services);
  if (!result.canary_events.empty()) {
    auto canary_decisions = decide_batch(*cell, policy, result.canary_events, now, services);
    decisions.insert(decisions.end(), std::make_move_iterator(canary_decisions.begin()),
                     std::make_move_iterator(canary_decisions.end()));
  }
  append(result.events, services.run_local_active_responses(mode, portal_base_url, decisions));
}

void event_tail(DetectionResult& result, const policy::AgentPolicy& policy,
                LocalResponseCell* cell, const std::string& portal_base_url, AgentMode mode,
                const DetectionServices& services) {
  append(result.events, services.drain_honeypot_hits());
  append(result.events, services.take_pending_sensor_events());
  check_canary(result, services);
  local_responses(result, policy, cell, portal_base_url, mode, services);
}

}  // namespace

DetectionServices real_detection_services() {
  return DetectionServices{
      .expire_timed_ip_blocks = &actions::expire_timed_ip_blocks,
      .collect_system_status = &inventory::collect_system_status,
      .collect_macos_inventory = &inventory::collect_macos_inventory,
      .collect_siem_events = &siem::collect_siem_events,
      .collect_fim_snapshot = &detection::fim::collect_fim_snapshot,
      .evaluate_fim_changes = &detection::fim::evaluate_fim_changes,
      .scan_fim_changes_with_yara = &detection::fim::scan_fim_changes_with_yara,
      .scan_launch_items_for_rootkits = &detection::scan_launch_items_for_rootkits,
      .check_container_runtime_risks = [] { return check_container_runtime_risks(); },
      .drain_honeypot_hits = &detection::drain_honeypot_hits,
      .take_pending_sensor_events = [] { return policy::take_pending_sensor_events(); },
      .check_canary_decoys = &detection::check_canary_decoys,
      .decide_local_active_responses = &siem::decide_local_active_responses,
      .run_local_active_responses =
          [](AgentMode mode, const std::string& portal_base_url,
             const std::vector<siem::ActiveResponseDecision>& decisions) {
            return actions::run_local_active_responses(mode, portal_base_url, decisions);
          },
      .set_network_isolation = &actions::set_network_isolation,
      .unix_time_now_secs = &unix_time_now_secs,
  };
}

DetectionResult run_initial_collection(siem::SiemCollector collector_state,
                                       policy::AgentPolicy policy,
                                       detection::CanaryGuard canary_guard,
                                       const DetectionServices& services) {
  DetectionResult result;
  result.canary_guard = std::move(canary_guard);
  result.status = services.collect_system_status();
  result.inventory = services.collect_macos_inventory(policy::inventory_settings(policy));
  collect_siem(result, std::move(collector_state), policy, services);
  siem::SiemCollector& state = result.collector_state;
  if (state.fim_baseline.empty() && !result.inventory->fim_snapshot.empty()) {
    // Seeding only: an empty baseline takes the snapshot and reports nothing.
    services.evaluate_fim_changes(state.fim_baseline, result.inventory->fim_snapshot, true);
    state.fim_policy_version = policy.version;
  }
  check_canary(result, services);
  return result;
}

DetectionResult run_initial_collection(siem::SiemCollector collector_state,
                                       policy::AgentPolicy policy,
                                       detection::CanaryGuard canary_guard) {
  return run_initial_collection(std::move(collector_state), std::move(policy),
                                std::move(canary_guard), real_detection_services());
}

DetectionResult run_inventory_detection_cycle(siem::SiemCollector collector_state,
                                              policy::AgentPolicy policy,
                                              detection::CanaryGuard canary_guard,
                                              SharedLocalResponseState local_responses,
                                              std::string portal_base_url, bool collect_inventory,
                                              bool rootkit_scan, AgentMode mode,
                                              const DetectionServices& services) {
  DetectionResult result;
  result.canary_guard = std::move(canary_guard);
  services.expire_timed_ip_blocks();
  result.status = services.collect_system_status();
  if (collect_inventory) {
    result.inventory = services.collect_macos_inventory(policy::inventory_settings(policy));
    collect_siem(result, std::move(collector_state), policy, services);
    if (!result.inventory->fim_snapshot.empty()) {
      fim_step(result, result.inventory->fim_snapshot, policy, mode, services);
    }
  } else {
    collect_siem(result, std::move(collector_state), policy, services);
  }
  if (rootkit_scan) append(result.events, services.scan_launch_items_for_rootkits());
  if (collect_inventory && policy.docker_monitor) {
    append(result.events, services.check_container_runtime_risks());
  }
  event_tail(result, policy, local_responses.get(), portal_base_url, mode, services);
  return result;
}

DetectionResult run_inventory_detection_cycle(siem::SiemCollector collector_state,
                                              policy::AgentPolicy policy,
                                              detection::CanaryGuard canary_guard,
                                              SharedLocalResponseState local_responses,
                                              std::string portal_base_url, bool collect_inventory,
                                              bool rootkit_scan, AgentMode mode) {
  return run_inventory_detection_cycle(std::move(collector_state), std::move(policy),
                                       std::move(canary_guard), std::move(local_responses),
                                       std::move(portal_base_url), collect_inventory, rootkit_scan,
                                       mode, real_detection_services());
}

DetectionResult run_baseline_detection_cycle(siem::SiemCollector collector_state,
                                             policy::AgentPolicy policy,
                                             detection::CanaryGuard canary_guard,
                                             SharedLocalResponseState local_responses,
                                             std::string portal_base_url, AgentMode mode,
                                             const DetectionServices& services) {
  DetectionResult result;
  result.canary_guard = std::move(canary_guard);
  services.expire_timed_ip_blocks();
  collect_siem(result, std::move(collector_state), policy, services);
  if (policy.realtime_fim) {
    detection::fim::FimSnapshot snapshot =
        services.collect_fim_snapshot(policy.fim_paths, policy.fim_ignore, policy.fim_nodiff,
                                      policy.fim_recursive, policy.fim_restrict);
    fim_step(result, snapshot, policy, mode, services);
  }
  event_tail(result, policy, local_responses.get(), portal_base_url, mode, services);
  return result;
}

DetectionResult run_baseline_detection_cycle(siem::SiemCollector collector_state,
                                             policy::AgentPolicy policy,
                                             detection::CanaryGuard canary_guard,
                                             SharedLocalResponseState local_responses,
                                             std::string portal_base_url, AgentMode mode) {
  return run_baseline_detection_cycle(std::move(collector_state), std::move(policy),
                                      std::move(canary_guard), std::move(local_responses),
                                      std::move(portal_base_url), mode, real_detection_services());
}

ActionResult run_canary_isolation(std::string portal_base_url,
                                           const DetectionServices& services) {
  return services.set_network_isolation(portal_base_url, true);
}

ActionResult run_canary_isolation(std::string portal_base_url) {
  return run_canary_isolation(std::move(portal_base_url), real_detection_services());
}

}  // namespace tarvexo::portal
