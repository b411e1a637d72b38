#pragma once
// Actions on the local network: Wake-on-LAN, the LAN neighbours of the kernel's ARP
// table, the remote-desktop port rule of the Linux firewall, and the payload of an
// operator's SNMP poll.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

inline constexpr std::size_t kMagicPacketBytes = 102;
inline constexpr int kWakeOnLanRounds = 3;
inline constexpr int kWakeOnLanRoundGapMillis = 50;
inline constexpr std::uint64_t kDefaultWakeOnLanPort = 9;
// The kernel's table is small; a larger file is no ARP table.
inline constexpr std::uint64_t kMaxArpTableBytes = 1 << 20;

// The six bytes 0xFF and the hardware address sixteen times.
std::array<std::uint8_t, kMagicPacketBytes> wake_on_lan_packet(const std::array<std::uint8_t, 6>& mac);

// The neighbour rows (`iface`, `ip`, `mac`) of an ARP table text in the kernel's
// layout: header line skipped, one row for the first usable line of each address.
json::Value parse_proc_net_arp(std::string_view table);

ActionResult wake_on_lan(const Payload& payload);
ActionResult lan_discover(const Payload& payload);
ActionResult close_rdp_port(const Payload& payload);
ActionResult open_rdp_port(const Payload& payload);

}  // namespace tarvexo::actions
