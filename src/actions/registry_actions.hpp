#pragma once
// The registry explorer's actions. A Mac has no registry, so all three refuse; the
// writing two judge the path first, so the operator learns that it was malformed or
// protected before learning that the platform cannot do it.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"

namespace tarvexo::actions {

inline constexpr std::size_t kMaxRegistryPathBytes = 512;

enum class RegistryHive { LocalMachine, CurrentUser, ClassesRoot, Users, CurrentConfig };

struct RegistryPath {
  RegistryHive hive;
  std::string subkey;
  bool operator==(const RegistryPath&) const = default;
};

// The hive and subkey of a path ("/" read as "\"), or the Turkish refusal.
std::variant<RegistryPath, std::string> parse_registry_path(std::string_view path);

// Paths of the agent itself in any hive, and the system's security-critical keys of
// the local machine hive.
bool is_protected_registry_path(RegistryHive hive, std::string_view subkey);

ActionResult backstage_reg_ls(const Payload& payload);
ActionResult backstage_reg_set(const Payload& payload);
ActionResult backstage_reg_delete(const Payload& payload);

}  // namespace tarvexo::actions
