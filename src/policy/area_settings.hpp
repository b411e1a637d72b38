#pragma once
// The policy seen by the areas below it: each takes only its own settings record,
// built here from the policy in force.

#include "detection/fim/fim_settings.hpp"
#include "inventory/inventory_settings.hpp"
#include "policy/agent_policy.hpp"
#include "siem/siem_settings.hpp"

namespace tarvexo::policy {

siem::SiemSettings siem_settings(const AgentPolicy& policy);
inventory::InventorySettings inventory_settings(const AgentPolicy& policy);
detection::fim::FimSettings fim_settings(const AgentPolicy& policy);

}  // namespace tarvexo::policy
