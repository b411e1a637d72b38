#pragma once
// The detection jobs of the portal session. Before every check-in the session runs
// exactly one of them on the blocking pool, over copies of its collector state,
// policy and canary guard, and takes back one DetectionResult; the only state shared
// with a job is the local response state, behind its own lock.
//
// The jobs call the collectors of the other areas in a fixed order. Those calls go
// through DetectionServices, whose members are the real functions unless a test
// replaces them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/action_result.hpp"
#include "detection/canary.hpp"
#include "detection/fim/fim_changes.hpp"
#include "detection/fim/fim_entry.hpp"
#include "detection/fim/fim_settings.hpp"
#include "foundation/agent_mode.hpp"
#include "inventory/mac_inventory.hpp"
#include "inventory/system_status.hpp"
#include "policy/agent_policy.hpp"
#include "siem/local_response.hpp"
#include "detection/security_event.hpp"
#include "siem/siem_collection.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::portal {

// What one detection job hands back to the session.
struct DetectionResult {
  // New events of this pass, in the order gathered.
  std::vector<detection::SecurityEvent> events;
  // The canary check's events, kept apart from `events`.
  std::vector<detection::SecurityEvent> canary_events;
  // The canary check asks for network isolation.
  bool isolate_request = false;
  // The state after this pass; it replaces the session's.
  siem::SiemCollector collector_state;
  // The guard after this pass; it replaces the session's.
  detection::CanaryGuard canary_guard;
  // Absent in the baseline cycle.
  std::optional<inventory::SystemStatus> status;
  // The initial collection always, the inventory cycle only in inventory passes.
  std::optional<inventory::MacInventory> inventory;
};

// The local response state the session keeps for its whole run and shares with every
// detection job. The session creates it (std::make_shared<LocalResponseCell>()).
// Lock order: a leaf; it is held only while deciding, never while actions run.
struct LocalResponseCell {
  std::mutex mutex;
  siem::LocalResponseState state;
  // Set when deciding failed part-way while the lock was held: the state may be half
  // updated, so no later batch decides anything on it.
  bool poisoned = false;
};
using SharedLocalResponseState = std::shared_ptr<LocalResponseCell>;

using EventList = std::vector<detection::SecurityEvent>;

// The collectors a detection job calls, in the shape the job calls them.
struct DetectionServices {
  std::function<void()> expire_timed_ip_blocks;
  std::function<inventory::SystemStatus()> collect_system_status;
  std::function<inventory::MacInventory(const inventory::InventorySettings&)> collect_macos_inventory;
  std::function<siem::SiemCollectionPass(siem::SiemCollector, const siem::SiemSettings&)>
      collect_siem_events;
  std::function<detection::fim::FimSnapshot(
      const std::vector<std::string>& fim_paths, const std::vector<std::string>& fim_ignore,
      const std::vector<std::string>& fim_nodiff, bool fim_recursive,
      const std::vector<std::string>& fim_restrict)>
      collect_fim_snapshot;
  std::function<EventList(detection::fim::FimBaseline&, const detection::fim::FimSnapshot&,
                          bool suppress_created)>
      evaluate_fim_changes;
  std::function<EventList(detection::fim::FimBaseline&, const detection::fim::FimSnapshot&,
                          const EventList& events_so_far, const detection::fim::FimSettings&, AgentMode,
                          bool suppress_created)>
      scan_fim_changes_with_yara;
  std::function<EventList()> scan_launch_items_for_rootkits;
  std::function<EventList()> check_container_runtime_risks;
  std::function<EventList()> drain_honeypot_hits;
  std::function<EventList()> take_pending_sensor_events;
  std::function<detection::CanaryCheckResult(detection::CanaryGuard&)> check_canary_decoys;
  std::function<std::vector<siem::ActiveResponseDecision>(
      siem::LocalResponseState&, const std::vector<siem::LocalActiveResponse>&,
      const EventList&, std::int64_t now)>
      decide_local_active_responses;
  std::function<EventList(AgentMode, const std::string& portal_base_url,
                          const std::vector<siem::ActiveResponseDecision>&)>
      run_local_active_responses;
  std::function<ActionResult(const std::string& portal_base_url, bool on)>
      set_network_isolation;
  // Whole Unix seconds, 0 before 1970.
  std::function<std::int64_t()> unix_time_now_secs;
};

// The real collectors.
DetectionServices real_detection_services();

// The enrolment round: status, inventory, SIEM events, the first file-integrity
// baseline, the canary check.
DetectionResult run_initial_collection(siem::SiemCollector collector_state,
                                       policy::AgentPolicy policy,
                                       detection::CanaryGuard canary_guard);
DetectionResult run_initial_collection(siem::SiemCollector collector_state,
                                       policy::AgentPolicy policy,
                                       detection::CanaryGuard canary_guard,
                                       const DetectionServices& services);

// The full round: status every time; in inventory passes also the inventory with its
// file-integrity evaluation, the rootkit check (when `rootkit_scan`) and the container
// check (when the policy's docker_monitor); then the event-gathering tail.
DetectionResult run_inventory_detection_cycle(siem::SiemCollector collector_state,
                                              policy::AgentPolicy policy,
                                              detection::CanaryGuard canary_guard,
                                              SharedLocalResponseState local_responses,
                                              std::string portal_base_url, bool collect_inventory,
                                              bool rootkit_scan, AgentMode mode);
DetectionResult run_inventory_detection_cycle(siem::SiemCollector collector_state,
                                              policy::AgentPolicy policy,
                                              detection::CanaryGuard canary_guard,
                                              SharedLocalResponseState local_responses,
                                              std::string portal_base_url, bool collect_inventory,
                                              bool rootkit_scan, AgentMode mode,
                                              const DetectionServices& services);

// The quick round after every poll sleep: SIEM events, the file-integrity evaluation
// of a fresh snapshot when the policy's realtime_fim is on, then the tail.
DetectionResult run_baseline_detection_cycle(siem::SiemCollector collector_state,
                                             policy::AgentPolicy policy,
                                             detection::CanaryGuard canary_guard,
                                             SharedLocalResponseState local_responses,
                                             std::string portal_base_url, AgentMode mode);
DetectionResult run_baseline_detection_cycle(siem::SiemCollector collector_state,
                                             policy::AgentPolicy policy,
                                             detection::CanaryGuard canary_guard,
                                             SharedLocalResponseState local_responses,
                                             std::string portal_base_url, AgentMode mode,
                                             const DetectionServices& services);

// Isolates the network after a canary alarm; the caller discards the result.
ActionResult run_canary_isolation(std::string portal_base_url);
ActionResult run_canary_isolation(std::string portal_base_url,
                                           const DetectionServices& services);

}  // namespace tarvexo::portal
