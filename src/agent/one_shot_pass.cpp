#include "agent/one_shot_pass.hpp"

#include "foundation/agent_version.hpp"
#include "detection/rootkit_check.hpp"
#include "host/files.hpp"
#include "inventory/sca/sca_checks.hpp"
#include "platform/system_paths.hpp"
#include "policy/area_settings.hpp"
#include "siem/siem_collection.hpp"
#include "siem/siem_state.hpp"

namespace tarvexo::agent {
namespace {

std::uint64_t count_siem_events(const policy::AgentPolicy& policy, const std::filesystem::path& siem_state_file) {
  siem::SiemCollectionPass pass = siem::collect_siem_events(siem::load_siem_state(siem_state_file),
                                                         policy::siem_settings(policy));
  return pass.events.size();
}

std::uint64_t count_rootkit_findings() { return detection::scan_launch_items_for_rootkits().size(); }

std::uint64_t count_sca_checks(const policy::AgentPolicy& policy) {
  return inventory::sca::run_sca_checks(policy.custom_sca_checks).size();
}

}  // namespace

OneShotPassServices default_one_shot_pass_services() {
  return OneShotPassServices{count_siem_events, count_rootkit_findings, count_sca_checks};
}

std::filesystem::path one_shot_policy_path() { return platform::etc_tarvexo_dir() / policy::kAgentPolicyFileName; }

std::filesystem::path one_shot_siem_state_path() { return platform::etc_tarvexo_dir() / siem::kSiemStateFileName; }

policy::AgentPolicy load_one_shot_policy(const std::filesystem::path& path) {
  auto text = read_file_capped(path, kMaxOneShotPolicyBytes);
  if (!text) return {};
  auto policy = policy::parse_agent_policy_json(*text);
  if (!policy) return {};
  return std::move(*policy);
}

OneShotCounts count_one_shot_collection(const policy::AgentPolicy& policy,
                                        const std::filesystem::path& siem_state_file,
                                        const OneShotPassServices& services) {
  OneShotCounts counts;
  counts.siem_events = services.siem_events(policy, siem_state_file);
  if (policy.rootkit_scan) counts.rootkit_findings = services.rootkit_findings();
  counts.sca_checks = services.sca_checks(policy);
  return counts;
}

std::string one_shot_summary_line(std::string_view device_id, AgentMode mode, const OneShotCounts& counts) {
  OneShotSummary summary{std::string(device_id), std::string(agent_mode_name(mode)), counts.rootkit_findings,
                         counts.sca_checks,      counts.siem_events,                std::string(kAgentVersion)};
  return json::write_compact(summary) + "\n";
}

}  // namespace tarvexo::agent
