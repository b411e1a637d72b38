#pragma once
// The snmp_poll action: its payload read into the arguments of the SNMP check, and
// the check's document as the action's message.

#include <cstdint>
#include <optional>
#include <string>

#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

struct SnmpPollArguments {
  std::optional<std::uint64_t> target_id;
  std::string host;  // trimmed; empty when the payload names none
  std::uint16_t port = 161;
  std::string community = "public";
  bool operator==(const SnmpPollArguments&) const = default;
};

// `target_id` and `port` only as non-negative JSON integers (the port clamped to 1 to
// 65535), `host` and `community` only as strings; anything else takes the default.
SnmpPollArguments read_snmp_poll_payload(const std::optional<json::Value>& payload);

// Without a host no traffic is made and the answer says the address is missing.
ActionResult run_snmp_poll_action(const std::optional<json::Value>& payload);

}  // namespace tarvexo::actions
