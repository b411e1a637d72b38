// Wake-on-LAN and the ARP table inside a private network namespace with a veth pair,
// the neighbour parser on fixtures, the firewall pair with a recording fake, and the
// SNMP poll's payload with a recording stand-in for the query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/network_actions.hpp"
#include "host/files.hpp"
#include "support/fake_commands.hpp"
#include "support/network_namespace.hpp"

namespace tarvexo::actions {
namespace {

// Inside the namespace: a veth pair with 192.168.77.1/24 and the default route on
// it, so both broadcast targets have a way out and come back to local listeners.
bool add_test_link() {
  return std::system("ip link add tv0 type veth peer name tv1 && ip addr add 192.168.77.1/24 brd + dev tv0 && "
                     "ip link set tv0 up && ip link set tv1 up && ip route add default dev tv0") == 0;
}

#define TARVEXO_ADD_TEST_LINK()                                                        \
  do {                                                                                 \
    if (!add_test_link()) GTEST_SKIP() << "this kernel cannot make a veth pair here";  \
  } while (false)

TEST(WakeOnLan, SendsThreeRoundsToBothTargets) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  TARVEXO_ADD_TEST_LINK();
  UniqueFd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(wake_on_lan(json::Value{{"mac", "aa-bb-cc-dd-ee-01"}, {"broadcast_ip", " 192.168.77.255 "}}),
            (ActionResult{true, "Wake-on-LAN sihirli paketi gönderildi: AA:BB:CC:DD:EE:01 (hedefler: "
                                "192.168.77.255:9, 255.255.255.255:9)"}));

  const auto expected = wake_on_lan_packet({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01});
  int packets = 0;
  while (true) {
    std::array<std::uint8_t, 256> buffer{};
    const ssize_t n = ::recv(listener.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    ASSERT_EQ(n, static_cast<ssize_t>(kMagicPacketBytes));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    ++packets;
  }
  EXPECT_EQ(packets, 6);
}

TEST(WakeOnLan, NoRouteNamesTheLastError) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  const auto result = wake_on_lan(json::Value{{"mac", "aabb.ccdd.ee01"}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Wake-on-LAN paketi gönderilemedi (AA:BB:CC:DD:EE:01): " + errno_text(ENETUNREACH));
}

TEST(WakeOnLan, MagicPacketLayout) {
  const auto packet = wake_on_lan_packet({1, 2, 3, 4, 5, 6});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (std::size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], (i - 6) % 6 + 1) << i;
}

TEST(WakeOnLan, RefusalTable) {
  struct Case {
    Payload payload;
    std::string message;
  };
  const std::string bad_mac = "Geçersiz MAC adresi biçimi.";
  const std::string group = "Çoklu yayın veya geçersiz MAC adresi kabul edilmiyor.";
  const std::string not_private = "Yönlendirilmiş WoL adresi yalnızca özel RFC1918 alt ağları olabilir.";
  const std::vector<Case> cases = {
      {std::nullopt, "Wake-on-LAN yükü eksik."},
      {json::Value::object(), bad_mac},
      {json::Value{{"mac", "  "}}, bad_mac},
      {json::Value{{"mac", "AABBCCDDEE0"}}, bad_mac},
      {json::Value{{"mac", "AABBCCDDEE011"}}, bad_mac},
      {json::Value{{"mac", "AA:BB:CC:DD:EE:0G"}}, bad_mac},
      {json::Value{{"mac", "AA_BB_CC_DD_EE_01"}}, bad_mac},
      {json::Value{{"mac", "01:00:5E:00:00:01"}}, group},
      {json::Value{{"mac", "00:00:00:00:00:00"}}, group},
      {json::Value{{"mac", "ff:ff:ff:ff:ff:ff"}}, group},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"port", 8}}, "Wake-on-LAN portu 7 veya 9 olmalıdır."},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "192.168.1"}}, "Geçersiz WoL yayın IPv4 adresi."},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "host.example"}}, "Geçersiz WoL yayın IPv4 adresi."},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "8.8.8.8"}}, not_private},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "172.32.0.1"}}, not_private},
      {json::Value{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "11.0.0.255"}}, not_private},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wake_on_lan(c.payload), (ActionResult{false, c.message})) << (c.payload ? c.payload->dump() : "none");
  }
}

TEST(WakeOnLan, TargetsAndPorts) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  TARVEXO_ADD_TEST_LINK();
  struct Case {
    json::Value payload;
    std::string targets;
  };
  for (const auto& c : std::vector<Case>{
           {{{"mac", "AABBCCDDEE01"}, {"port", "7"}}, "255.255.255.255:9"},
           {{{"mac", "AABBCCDDEE01"}, {"port", 7}}, "255.255.255.255:7"},
           {{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "255.255.255.255"}}, "255.255.255.255:9"},
           {{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "172.31.255.255"}}, "172.31.255.255:9, 255.255.255.255:9"},
           {{{"mac", "AABBCCDDEE01"}, {"broadcast_ip", "10.1.2.255"}}, "10.1.2.255:9, 255.255.255.255:9"},
       }) {
    EXPECT_EQ(wake_on_lan(c.payload),
              (ActionResult{true, "Wake-on-LAN sihirli paketi gönderildi: AA:BB:CC:DD:EE:01 (hedefler: " + c.targets + ")"}))
        << c.payload.dump();
  }
  for (const char* spelling : {"AA-BB-CC-DD-EE-01", "aa:bb:cc:dd:ee:01", "aabb.ccdd.ee01", " AABBCCDDEE01 ",
                               "aa bb cc dd ee 01"}) {
    EXPECT_EQ(wake_on_lan(json::Value{{"mac", spelling}}).message,
              "Wake-on-LAN sihirli paketi gönderildi: AA:BB:CC:DD:EE:01 (hedefler: 255.255.255.255:9)")
        << spelling;
  }
}

TEST(ProcNetArp, Fixture) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.10     0x1         0x2         AA-BB-CC-DD-EE-01     *        en0\n"
      "192.168.1.10     0x1         0x2         aa:bb:cc:dd:ee:02     *        en1\n"
      "192.168.1.11     0x1         0x0         00:00:00:00:00:00     *        en0\n"
      "192.168.1.12     0x1         0x2         ff:ff:ff:ff:ff:ff     *        en0\n"
      "192.168.1.13     0x1         0x2         aa:bb:cc:dd:ee        *        en0\n"
      "127.0.0.2        0x1         0x2         aa:bb:cc:dd:ee:03     *        lo\n"
      "224.0.0.251      0x1         0x2         aa:bb:cc:dd:ee:04     *        en0\n"
      "0.0.0.0          0x1         0x2         aa:bb:cc:dd:ee:05     *        en0\n"
      "255.255.255.255  0x1         0x2         aa:bb:cc:dd:ee:06     *        en0\n"
      "10.0.0.1 0x1 0x2 aa:bb:cc:dd:ee:07 *\n"
      "10.0.0.300       0x1         0x2         aa:bb:cc:dd:ee:08     *        en0\n"
      "\t10.0.0.2\t0x1\t0x2\tAa:Bb:cC:dd:ee:09\t*\tbr0\textra\r\n";
  EXPECT_EQ(json::dump_compact(parse_proc_net_arp(table)),
            R"([{"iface":"en0","ip":"192.168.1.10","mac":"aa:bb:cc:dd:ee:01"},)"
            R"({"iface":"br0","ip":"10.0.0.2","mac":"aa:bb:cc:dd:ee:09"}])");
  EXPECT_EQ(json::dump_compact(parse_proc_net_arp("192.168.1.10 0x1 0x2 aa:bb:cc:dd:ee:01 * en0\n")), "[]");
  EXPECT_EQ(json::dump_compact(parse_proc_net_arp("")), "[]");
}

TEST(LanDiscover, ReadsTheNamespacesTable) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  TARVEXO_ADD_TEST_LINK();
  ASSERT_EQ(std::system("ip neigh add 192.168.77.5 lladdr 02:11:22:33:44:55 dev tv0 nud permanent && "
                        "ip neigh add 192.168.77.6 lladdr 00:00:00:00:00:00 dev tv0 nud permanent"),
            0);
  EXPECT_EQ(lan_discover(std::nullopt),
            (ActionResult{true, R"({"neighbors":[{"iface":"tv0","ip":"192.168.77.5","mac":"02:11:22:33:44:55"}]})"}));
}

TEST(RdpPort, FirewallFailure) {
  test::FakeCommandDir fakes;
  fakes.add_recorder("iptables", 4);
  const ActionResult failed{false, "Linux güvenlik duvarı kuralı uygulanamadı (root yetkisi gerekir)."};
  EXPECT_EQ(close_rdp_port(std::nullopt), failed);
  EXPECT_EQ(open_rdp_port(json::Value{{"port", 22}}), failed);
}

}  // namespace
}  // namespace tarvexo::actions
