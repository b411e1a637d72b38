#pragma once
// What the inventory takes from the agent policy: its custom compliance rules and the
// scope of the file-integrity snapshot.

#include <string>
#include <vector>

#include "inventory/sca/custom_sca_rule.hpp"

namespace tarvexo::inventory {

// The defaults are those of an empty policy.
struct InventorySettings {
  std::vector<sca::CustomScaRule> custom_sca_checks;
  std::vector<std::string> fim_paths;
  std::vector<std::string> fim_ignore;
  std::vector<std::string> fim_nodiff;
  bool fim_recursive = false;
  std::vector<std::string> fim_restrict;
  bool operator==(const InventorySettings&) const = default;
};

}  // namespace tarvexo::inventory
