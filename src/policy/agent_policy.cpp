#include "policy/agent_policy.hpp"

#include "host/files.hpp"

namespace tarvexo::policy {

Result<AgentPolicy> parse_agent_policy_json(std::string_view text) {
  return json::parse_as<AgentPolicy>(text);
}

std::string agent_policy_file_text(const AgentPolicy& policy) { return json::write_pretty(policy); }

Result<void> write_agent_policy_file(const std::filesystem::path& config_dir,
                                     const AgentPolicy& policy) {
  return write_private_file_atomic(config_dir, kAgentPolicyFileName,
                                   agent_policy_file_text(policy));
}

// Every member owns its texts, lists and nested records, so a copy is deep.
AgentPolicy clone_agent_policy(const AgentPolicy& policy) { return policy; }

}  // namespace tarvexo::policy
