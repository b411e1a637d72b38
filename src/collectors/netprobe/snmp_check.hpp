#pragma once
// One SNMP v2c query of a device on an operator's demand (the `snmp_poll` action).

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.hpp"

namespace tarvexo::collectors::netprobe {

struct SnmpCheckOutcome {
  bool ok = false;
  // The check reply (`target_id`, `status` and the values read) or an error object.
  json::Value reply;
};

// Blocking: at most a few seconds plus the resolver's time. `host` is trimmed again;
// hosts that cannot be resolved or point at blocked addresses get error objects.
SnmpCheckOutcome run_snmp_check_action(std::optional<std::uint64_t> target_id, const std::string& host,
                                       std::uint16_t port, const std::string& community);

}  // namespace tarvexo::collectors::netprobe
