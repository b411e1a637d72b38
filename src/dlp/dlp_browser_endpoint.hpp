#pragma once
// The local endpoint the DLP browser extension calls, on 127.0.0.1 port 19469: one
// request and one reply per connection, at most 8 connections served at once, every
// connection done within its deadlines so that its permit comes back. The DLP service
// opens it and owns its listener and connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "foundation/permit_pool.hpp"
#include "foundation/result.hpp"
#include "foundation/task_group.hpp"

namespace tarvexo::dlp {

inline constexpr std::uint16_t kDlpEndpointPort = 19469;
inline constexpr int kDlpEndpointBacklog = 128;
inline constexpr std::size_t kDlpEndpointPermits = 8;
// Reading a whole request, head and body, never takes longer.
inline constexpr std::chrono::seconds kDlpRequestDeadline{5};
// Nor does writing its reply: a client that stops reading must not keep a permit.
inline constexpr std::chrono::seconds kDlpReplyWriteDeadline{5};

struct DlpEndpointLimits {
  // 0 lets the system choose (tests).
  std::uint16_t port = kDlpEndpointPort;
  std::chrono::steady_clock::duration request_deadline = kDlpRequestDeadline;
  std::chrono::steady_clock::duration write_deadline = kDlpReplyWriteDeadline;
};

// One taken permit; given back when it is destroyed.
using DlpEndpointPermit = Permit;

// What the endpoint answers from and reports to: the policy in force and the incident
// queue of the DLP service. Every connection holds them until it ends.
struct DlpEndpointSources {
  std::shared_ptr<const DlpPolicyStore> policy;
  std::shared_ptr<DlpIncidentQueue> incidents;
};

// Binds 127.0.0.1 on the given port and runs the accept loop on the executor as a
// member of `tasks`, each connection it serves a member too, so that stopping the
// group closes the listener and ends every connection; the port the listener got.
Result<std::uint16_t> open_dlp_browser_endpoint(const boost::asio::any_io_executor& executor,
                                                const DlpEndpointLimits& limits, DlpEndpointSources sources,
                                                const std::shared_ptr<TaskGroup>& tasks);

// Accepts until an error that is not transient (logged) or cancellation; a refused or
// aborted connection is skipped, and a shortage of descriptors or memory pauses the
// loop before it tries again. A connection beyond the permits (kDlpEndpointPermits,
// shared by the accept loop and the connection tasks) is closed at once.
boost::asio::awaitable<void> run_dlp_endpoint_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                          std::shared_ptr<PermitPool> permits,
                                                          DlpEndpointLimits limits, DlpEndpointSources sources,
                                                          std::shared_ptr<TaskGroup> tasks);

// Serves the one request of the connection, closes it and gives the permit back,
// whatever the outcome.
boost::asio::awaitable<void> run_dlp_connection_task(boost::asio::ip::tcp::socket connection,
                                                     DlpEndpointPermit permit, DlpEndpointLimits limits,
                                                     DlpEndpointSources sources);

// Reads, routes and answers one request; fails only when writing the reply fails.
boost::asio::awaitable<Result<void>> handle_dlp_endpoint_request(boost::asio::ip::tcp::socket& connection,
                                                                 DlpEndpointLimits limits,
                                                                 const DlpEndpointSources& sources);

// The reply head (with the CORS lines for an extension origin) and the body, both
// written in full within the write deadline.
boost::asio::awaitable<Result<void>> write_dlp_endpoint_response(boost::asio::ip::tcp::socket& connection,
                                                                 std::string_view status,
                                                                 std::string_view content_type,
                                                                 std::string_view body,
                                                                 std::optional<std::string> origin,
                                                                 std::chrono::steady_clock::duration limit);

}  // namespace tarvexo::dlp
