#include "actions/snmp_poll_action.hpp"

#include <algorithm>
#include <limits>

#include "netprobe/snmp_poll.hpp"
#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

std::optional<std::uint64_t> non_negative_integer(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

const std::string* string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

SnmpPollArguments read_snmp_poll_payload(const std::optional<json::Value>& payload) {
  SnmpPollArguments arguments;
  if (!payload || !payload->is_object()) return arguments;
  arguments.target_id = non_negative_integer(*payload, "target_id");
  if (const auto* host = string_member(*payload, "host")) arguments.host = std::string(trim(*host));
  if (auto port = non_negative_integer(*payload, "port")) {
    arguments.port = static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(*port, 1, std::numeric_limits<std::uint16_t>::max()));
  }
  if (const auto* community = string_member(*payload, "community")) arguments.community = *community;
  return arguments;
}

ActionResult run_snmp_poll_action(const std::optional<json::Value>& payload) {
  SnmpPollArguments arguments = read_snmp_poll_payload(payload);
  if (arguments.host.empty()) {
    return ActionResult{
        false, netprobe::write_snmp_check_reply(netprobe::snmp_missing_host_reply(arguments.target_id))};
  }
  auto outcome = netprobe::run_snmp_check_action(arguments.target_id, arguments.host, arguments.port,
                                                             arguments.community);
  return ActionResult{outcome.ok, netprobe::write_snmp_check_reply(outcome.reply)};
}

}  // namespace tarvexo::actions
