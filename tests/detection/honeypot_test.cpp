#include "detection/honeypot.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/log_capture.hpp"
#include "support/network_namespace.hpp"
#include "support/wait.hpp"

namespace tarvexo::detection {
namespace {

using namespace std::chrono_literals;
using Ports = std::vector<std::uint16_t>;

// The queue is process-wide: each test starts from an empty one.
std::vector<detection::SecurityEvent> drain_all() {
  std::vector<detection::SecurityEvent> all;
  for (auto batch = drain_honeypot_hits(); !batch.empty(); batch = drain_honeypot_hits()) {
    all.insert(all.end(), batch.begin(), batch.end());
  }
  return all;
}

std::string info_line(std::uint16_t port) {
  return "Honeypot TCP tuzak portu dinleniyor: " + std::to_string(port);
}

// Connects to 127.0.0.1:port and reads until the peer closes; what was received.
std::optional<std::string> connect_and_read(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string received;
  char buffer[64];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return received;
}

TEST(Honeypot, FirstEightDistinctNonZeroPorts) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  const std::vector<std::uint16_t> ports = {22,   0,    22,   2222, 3389, 8080,
                                            8443, 9000, 9200, 9300, 11211};
  start_honeypot_listeners(ports);
  const Ports first_eight = {22, 2222, 3389, 8080, 8443, 9000, 9200, 9300};
  EXPECT_EQ(requested_honeypot_ports(), first_eight);
  EXPECT_EQ(listening_honeypot_ports(), first_eight);
  EXPECT_FALSE(test::accepts_tcp(11211));
  start_honeypot_listeners({});
  EXPECT_TRUE(requested_honeypot_ports().empty());
  EXPECT_TRUE(listening_honeypot_ports().empty());
  EXPECT_FALSE(test::accepts_tcp(22)) << "stopped listeners close their sockets";
}

TEST(Honeypot, ConnectionIsClosedWithoutDataAndRecorded) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::LogCapture log(LogLevel::info);
  drain_all();
  const Ports ports = {40022};
  start_honeypot_listeners(ports);
  ASSERT_TRUE(log.wait_for(info_line(40022), 5s));
  EXPECT_EQ(connect_and_read(40022), std::optional<std::string>(""));
  std::vector<detection::SecurityEvent> events;
  ASSERT_TRUE(test::eventually([&] { return !(events = drain_honeypot_hits()).empty(); }, 5s, 10ms));
  ASSERT_EQ(events.size(), 1u);
  const detection::SecurityEvent& event = events[0];
  EXPECT_EQ(event.rule_code, "network_honeypot_hit");
  EXPECT_EQ(event.summary, "Honeypot tuzak portuna (40022/tcp) bağlantı tespit edildi: 127.0.0.1");
  EXPECT_EQ(event.channel, "Deception Honeypot");
  EXPECT_EQ(event.source_ip, "127.0.0.1");
  EXPECT_EQ(event.severity, "high");
  EXPECT_EQ(event.mitre_id, "T1046");
  EXPECT_FALSE(event.count || event.workstation);
  for (const auto& line : log.lines()) {
    if (line.message == info_line(40022)) EXPECT_EQ(line.target, "tarvexo_core::honeypot");
  }
  start_honeypot_listeners({});
}

TEST(Honeypot, TakenPortIsLoggedAndTheOthersOpen) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::LogCapture log(LogLevel::info);
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(41000);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  const Ports ports = {41000, 41001};
  start_honeypot_listeners(ports);
  EXPECT_TRUE(log.contains(LogLevel::warn, "Honeypot TCP port 41000 bind edilemedi: Address already in use"));
  EXPECT_EQ(listening_honeypot_ports(), Ports{41001});
  EXPECT_TRUE(test::accepts_tcp(41001));
  start_honeypot_listeners({});
  ::close(taken);
}

TEST(Honeypot, ChangedListStopsKeepsAndStarts) {
  TARVEXO_RUN_IN_PRIVATE_NETWORK();
  test::LogCapture log(LogLevel::info);
  const Ports before = {40022, 48080};
  start_honeypot_listeners(before);
  ASSERT_TRUE(log.wait_for(info_line(48080), 5s));
  const Ports after = {48080, 49000};
  start_honeypot_listeners(after);
  ASSERT_TRUE(log.wait_for(info_line(49000), 5s));
  EXPECT_EQ(listening_honeypot_ports(), after);
  EXPECT_EQ(log.count(LogLevel::info, info_line(48080)), 1u) << "the kept listener is untouched";
  EXPECT_FALSE(test::accepts_tcp(40022));
  EXPECT_TRUE(test::accepts_tcp(48080));
  start_honeypot_listeners({});
  EXPECT_FALSE(test::accepts_tcp(48080) || test::accepts_tcp(49000));
}

TEST(HoneypotHits, OnePeerOnOnePortAtMostEveryThirtySeconds) {
  drain_all();
  const auto start = HoneypotClock::now();
  record_honeypot_hit("10.9.0.1", 2222, start);
  record_honeypot_hit("10.9.0.1", 2222, start + 10s);
  EXPECT_EQ(drain_all().size(), 1u);
  record_honeypot_hit("10.9.0.1", 2222, start + 31s);
  record_honeypot_hit("10.9.0.1", 2223, start + 31s);
  record_honeypot_hit("10.9.0.1", 2222, start + 5s);  // a clock that went back
  const auto events = drain_all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].summary.find("(2223/tcp)"), std::string::npos);
}

TEST(HoneypotHits, QueueKeepsTheNewestAndDrainsTheOldestFirst) {
  drain_all();
  const auto now = HoneypotClock::now();
  for (int i = 0; i < 130; ++i) record_honeypot_hit("10.8.0." + std::to_string(i), 3389, now);
  const auto first = drain_honeypot_hits();
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front().source_ip, "10.8.0.2");
  EXPECT_EQ(first.back().source_ip, "10.8.0.26");
  EXPECT_EQ(drain_all().size(), 103u);
}

}  // namespace
}  // namespace tarvexo::detection
