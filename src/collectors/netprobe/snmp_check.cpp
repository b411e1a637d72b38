#include "collectors/netprobe/snmp_check.hpp"

namespace tarvexo::collectors::netprobe {
namespace {
constexpr std::string_view kSnmpNotBuilt = "SNMP sorgusu bu sürümde henüz yapılamıyor.";
}  // namespace

// The SNMP client is not built yet: the device is reported down with the reason, so
// no poll passes for an answer that never came.
SnmpCheckOutcome run_snmp_check_action(std::optional<std::uint64_t> target_id, const std::string&,
                                       std::uint16_t, const std::string&) {
  json::Value reply{{"error", kSnmpNotBuilt}, {"status", "down"}, {"target_id", nullptr}};
  if (target_id) reply["target_id"] = *target_id;
  return SnmpCheckOutcome{false, std::move(reply)};
}

}  // namespace tarvexo::collectors::netprobe
