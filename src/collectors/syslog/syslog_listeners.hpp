#pragma once
// The syslog listeners: the UDP socket, the TCP and TLS accept loops and one task per
// connection. Each admits only allowed sources, frames and cleans lines, stamps them
// and puts them on the line channel. No listener drops a line it has taken: when the
// channel is full, a TCP or TLS connection, whose sender can be slowed, waits for room
// and reads nothing meanwhile; the UDP listener waits likewise and leaves what arrives
// meanwhile in the kernel's queue (many times the channel's room), which drops only
// when it is full itself. Nothing here reports an error; a task that meets one ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "collectors/syslog/syslog_item.hpp"
#include "foundation/accept_loop.hpp"
#include "foundation/permit_pool.hpp"

namespace tarvexo::collectors::syslog {

inline constexpr std::chrono::seconds kSyslogDataWait{60};
// Datagrams are taken this many at a time.
inline constexpr std::size_t kUdpDatagramsPerBatch = 64;
// Batches of those taken in one turn before the listener lets other work run.
inline constexpr std::size_t kUdpBatchesPerTurn = 4;
// After a turn that emptied the kernel's queue, the UDP listener lets datagrams
// gather this long before it looks again (the queue below holds far more).
inline constexpr std::chrono::microseconds kUdpGatherPause{2000};
// Reads of a TCP connection's buffer taken in one wake while the kernel has bytes.
inline constexpr std::size_t kTcpReadsPerWake = 32;
// The kernel's queue for the UDP socket: at line rate it has to hold what arrives
// while the listener is busy. Less may be granted; start-up says so.
inline constexpr std::size_t kSyslogUdpReceiveQueueBytes = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds kSyslogOctetCountWait{10};
// Handshakes are bounded like every other wait on a peer, so a stalled client
// cannot hold a connection permit.
inline constexpr std::chrono::seconds kSyslogHandshakeWait{60};

struct SyslogReadLimits {
  std::chrono::steady_clock::duration data_wait = kSyslogDataWait;
  std::chrono::steady_clock::duration octet_count_wait = kSyslogOctetCountWait;
  std::chrono::steady_clock::duration handshake_wait = kSyslogHandshakeWait;
};

// What every listener and connection task shares; read-only but for the channel.
struct SyslogListenerShared {
  std::shared_ptr<SyslogLineChannel> channel;
  // Delivered items to make new ones in; none: every item is made afresh.
  std::shared_ptr<SyslogItemRecycler> recycler;
  std::vector<std::string> allowed_ips;
  SyslogReadLimits limits;
};

// The counting semaphore shared by the TCP and TLS accept loops.
using SyslogConnectionLimiter = PermitPool;

// A limiter of `max_conns` permits; 0 means one.
std::shared_ptr<SyslogConnectionLimiter> make_syslog_connection_limiter(std::uint64_t max_conns);

// One permit, given back when the connection task ends.
using SyslogConnectionPermit = Permit;

boost::asio::awaitable<void> run_syslog_udp_listener(boost::asio::ip::udp::socket socket,
                                                     std::shared_ptr<const SyslogListenerShared> shared);

boost::asio::awaitable<void> run_syslog_tcp_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<const SyslogListenerShared> shared,
                                                        std::shared_ptr<SyslogConnectionLimiter> limiter);

boost::asio::awaitable<void> run_syslog_tls_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<boost::asio::ssl::context> tls,
                                                        std::shared_ptr<const SyslogListenerShared> shared,
                                                        std::shared_ptr<SyslogConnectionLimiter> limiter);

boost::asio::awaitable<void> handle_syslog_tcp_connection(boost::asio::ip::tcp::socket socket, std::string source,
                                                          std::shared_ptr<const SyslogListenerShared> shared,
                                                          SyslogConnectionPermit permit);

boost::asio::awaitable<void> handle_syslog_tls_connection(boost::asio::ip::tcp::socket socket, std::string source,
                                                          std::shared_ptr<boost::asio::ssl::context> tls,
                                                          std::shared_ptr<const SyslogListenerShared> shared,
                                                          SyslogConnectionPermit permit);

}  // namespace tarvexo::collectors::syslog
