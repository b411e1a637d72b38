#include "actions/network_actions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/ip_prefix.hpp"
#include "host/command_runner.hpp"
#include "host/files.hpp"
#include "foundation/encoding.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"
#include "platform/descriptors.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kWolPayloadMissing = "Wake-on-LAN yükü eksik.";
constexpr std::string_view kInvalidMac = "Geçersiz MAC adresi biçimi.";
constexpr std::string_view kGroupMac = "Çoklu yayın veya geçersiz MAC adresi kabul edilmiyor.";
constexpr std::string_view kInvalidWolPort = "Wake-on-LAN portu 7 veya 9 olmalıdır.";
constexpr std::string_view kInvalidBroadcast = "Geçersiz WoL yayın IPv4 adresi.";
constexpr std::string_view kPublicBroadcast = "Yönlendirilmiş WoL adresi yalnızca özel RFC1918 alt ağları olabilir.";
constexpr std::string_view kNoSendError = "ağ hatası";
constexpr std::string_view kFirewallFailed = "Linux güvenlik duvarı kuralı uygulanamadı (root yetkisi gerekir).";
constexpr std::string_view kRdpClosed = "3389 dış bağlantılara kapatıldı.";
constexpr std::string_view kRdpOpened = "3389 engeli kaldırıldı.";
constexpr std::string_view kSnmpHostMissing = "SNMP hedef adresi eksik.";

constexpr std::size_t kMacBytes = 6;
constexpr std::size_t kMagicRepeats = 16;
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
constexpr std::uint64_t kMaxSnmpPort = 65535;

using Mac = std::array<std::uint8_t, kMacBytes>;

std::optional<Mac> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '-' && c != '.' && c != ':') digits += c;
  }
  if (digits.size() != 2 * kMacBytes) return std::nullopt;
  Mac mac{};
  for (std::size_t i = 0; i < kMacBytes; ++i) {
    const int high = hex_digit_value(digits[2 * i]);
    const int low = hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return mac;
}

bool is_unicast_mac(const Mac& mac) {
  const bool all_zero = std::ranges::all_of(mac, [](std::uint8_t b) { return b == 0x00; });
  const bool all_ff = std::ranges::all_of(mac, [](std::uint8_t b) { return b == 0xFF; });
  return !all_zero && !all_ff && (mac[0] & 0x01) == 0;
}

// An IPv4 address in host byte order, from dotted decimal only.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

constexpr IpPrefix kLoopbackIpv4 = ipv4_network(127, 0, 0, 0, 8);
constexpr IpPrefix kMulticastIpv4 = ipv4_network(224, 0, 0, 0, 4);

IpAddress address_bytes(std::uint32_t address) {
  return ip_address_of(boost::asio::ip::address_v4(address));
}

bool is_private_ipv4(std::uint32_t address) { return tarvexo::is_private_ipv4(address_bytes(address)); }

struct WolTarget {
  std::uint32_t address;
  std::uint16_t port;
  std::string text() const { return ipv4_text(address) + ":" + std::to_string(port); }
};

// The targets, or the refusal of the directed broadcast address.
std::variant<std::vector<WolTarget>, std::string_view> wake_on_lan_targets(const Payload& payload,
                                                                           std::uint16_t port) {
  std::vector<WolTarget> targets;
  const std::string broadcast = payload_text(payload, "broadcast_ip").value_or("");
  if (!broadcast.empty()) {
    const auto address = parse_ipv4(broadcast);
    if (!address) return kInvalidBroadcast;
    if (*address != kLimitedBroadcast) {
      if (!is_private_ipv4(*address)) return kPublicBroadcast;
      targets.push_back({*address, port});
    }
  }
  targets.push_back({kLimitedBroadcast, port});
  return targets;
}

ActionResult send_magic_packets(const Mac& mac, const std::vector<WolTarget>& targets) {
  UniqueFd socket_fd = platform::open_socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!socket_fd.is_open() || ::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return ActionResult{false, "WoL UDP soketi açılamadı: " + errno_text(errno)};
  }
  const int on = 1;
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return ActionResult{false, "WoL yayın modu açılamadı: " + errno_text(errno)};
  }

  const auto packet = wake_on_lan_packet(mac);
  bool delivered = false;
  std::string last_error;
  for (int round = 0; round < kWakeOnLanRounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWakeOnLanRoundGapMillis));
    for (const WolTarget& target : targets) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(target.port);
      to.sin_addr.s_addr = htonl(target.address);
      const ssize_t sent = ::sendto(socket_fd.get(), packet.data(), packet.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent < 0) {
        last_error = errno_text(errno);
      } else if (static_cast<std::size_t>(sent) == kMagicPacketBytes) {
        delivered = true;
      }
    }
  }

  const std::string address = mac_address_text(mac);
  if (!delivered) {
    return ActionResult{false, "Wake-on-LAN paketi gönderilemedi (" + address + "): " +
                                   (last_error.empty() ? std::string(kNoSendError) : last_error)};
  }
  std::vector<std::string> target_texts;
  for (const WolTarget& target : targets) target_texts.push_back(target.text());
  return ActionResult{true, "Wake-on-LAN sihirli paketi gönderildi: " + address + " (hedefler: " +
                                join_text(target_texts, ", ") + ")"};
}

bool is_neighbour_address(std::uint32_t address) {
  const IpAddress bytes = address_bytes(address);
  return !prefix_contains(kLoopbackIpv4, bytes) && address != 0 && address != kLimitedBroadcast &&
         !prefix_contains(kMulticastIpv4, bytes);
}

// Six two-digit hexadecimal groups joined by ":", lower case, neither all zero nor
// all "ff"; none for anything else.
std::optional<std::string> neighbour_mac(std::string_view field) {
  std::string mac = ascii_lowercase(field);
  std::ranges::replace(mac, '-', ':');
  constexpr std::size_t kMacTextLength = 17;
  if (mac.size() != kMacTextLength) return std::nullopt;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const bool separator_position = i % 3 == 2;
    if (separator_position ? mac[i] != ':' : hex_digit_value(mac[i]) < 0) return std::nullopt;
  }
  if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") return std::nullopt;
  return mac;
}

std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && std::isspace(static_cast<unsigned char>(line[position]))) ++position;
    const std::size_t start = position;
    while (position < line.size() && !std::isspace(static_cast<unsigned char>(line[position]))) ++position;
    if (position > start) fields.push_back(line.substr(start, position - start));
  }
  return fields;
}

ActionResult rdp_rule(std::string_view flag, std::string_view done) {
  const CollectedRun run = run_awaited_command(
      Command{.program = "iptables",
              .args = {std::string(flag), "INPUT", "!", "-s", "127.0.0.1/8", "-p", "tcp", "--dport", "3389", "-j",
                       "DROP"}});
  return run.succeeded() ? ActionResult{true, std::string(done)} : refused(kFirewallFailed);
}

}  // namespace

std::array<std::uint8_t, kMagicPacketBytes> wake_on_lan_packet(const Mac& mac) {
  std::array<std::uint8_t, kMagicPacketBytes> packet{};
  std::fill_n(packet.begin(), kMacBytes, 0xFF);
  for (std::size_t repeat = 0; repeat < kMagicRepeats; ++repeat) {
    std::ranges::copy(mac, packet.begin() + static_cast<std::ptrdiff_t>(kMacBytes * (repeat + 1)));
  }
  return packet;
}

ActionResult wake_on_lan(const Payload& payload) {
  if (!payload) return refused(kWolPayloadMissing);
  const std::string mac_field = payload_text(payload, "mac").value_or("");
  if (mac_field.empty()) return refused(kInvalidMac);
  const auto mac = parse_mac(mac_field);
  if (!mac) return refused(kInvalidMac);
  if (!is_unicast_mac(*mac)) return refused(kGroupMac);

  const std::uint64_t port = payload_count(payload, "port").value_or(kDefaultWakeOnLanPort);
  if (port != 7 && port != 9) return refused(kInvalidWolPort);
  auto targets = wake_on_lan_targets(payload, static_cast<std::uint16_t>(port));
  if (auto* refusal = std::get_if<std::string_view>(&targets)) return refused(*refusal);
  return send_magic_packets(*mac, std::get<std::vector<WolTarget>>(targets));
}

json::Value parse_proc_net_arp(std::string_view table) {
  json::Value rows = json::Value::array();
  std::set<std::uint32_t> seen;
  std::string_view rest = table;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (std::exchange(header, false)) continue;
    const auto fields = split_white_space(line);
    constexpr std::size_t kArpFields = 6;
    if (fields.size() < kArpFields) continue;
    const auto address = parse_ipv4(fields[0]);
    if (!address || !is_neighbour_address(*address)) continue;
    const auto mac = neighbour_mac(fields[3]);
    if (!mac || !seen.insert(*address).second) continue;
    rows.push_back(json::Value{{"iface", fields[5]}, {"ip", ipv4_text(*address)}, {"mac", *mac}});
  }
  return rows;
}

ActionResult lan_discover(const Payload&) {
  auto table = read_file_capped(platform::system_path("/proc/net/arp"), kMaxArpTableBytes);
  if (!table) return ActionResult{false, "/proc/net/arp okunamadı: " + table.error().message};
  return json_reply(true, json::Value{{"neighbors", parse_proc_net_arp(*table)}});
}

ActionResult close_rdp_port(const Payload&) { return rdp_rule("-I", kRdpClosed); }

ActionResult open_rdp_port(const Payload&) { return rdp_rule("-D", kRdpOpened); }

}  // namespace tarvexo::actions
