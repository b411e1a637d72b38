#pragma once
// The accept loop every TCP server of the agent runs: it takes a connection permit
// without waiting (a connection over the limit is closed at once, unread), and
// serves each admitted connection on a strand of its own, so that its reads, writes
// and timers never race while connections run side by side.
//
//   auto permits = PermitPool::create(8);
//   error_code end = co_await run_accept_loop(listener, permits, AcceptErrorRule::retry_transient,
//                                             [](tcp::socket s, Permit p) { return serve(...); });
//
// What an accept error means is the server's choice:
// - `retry_transient`: a failure of the one connection being accepted is skipped; a
//   passing shortage of descriptors or memory pauses the loop for kAcceptRetryPause
//   before it tries again; any other error ends the loop.
// - `stop`: any error ends the loop; the owner decides whether to open a new listener.
// The loop returns the error that ended it (operation_aborted when it was cancelled).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/permit_pool.hpp"

namespace tarvexo {

enum class AcceptErrorRule { retry_transient, stop };

// After the system ran out of descriptors or memory for a new connection, the accept
// loop pauses before it tries again.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Serves one admitted connection; the permit goes back when the task drops it.
using ServeConnection =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, Permit)>;

// Decides, before a permit is taken, whether a connection is served at all (a server
// that admits only some peers); a refused connection is closed at once and takes no
// permit. An empty filter admits every connection.
using AdmitConnection = std::function<bool(const boost::asio::ip::tcp::socket&)>;

// Whether an accept error concerns only the one connection being accepted (or a
// passing shortage of resources), so the listener itself is still sound.
bool accept_error_is_transient(const boost::system::error_code& error);

// A passing shortage of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM).
bool accept_error_is_resource_shortage(const boost::system::error_code& error);

// Accepts on the listener until an error the rule does not retry, or cancellation;
// the error that ended it. The listener stays open: its owner closes it.
boost::asio::awaitable<boost::system::error_code> run_accept_loop(boost::asio::ip::tcp::acceptor& listener,
                                                                  std::shared_ptr<PermitPool> permits,
                                                                  AcceptErrorRule rule, ServeConnection serve,
                                                                  AdmitConnection admit = {},
                                                                  std::chrono::steady_clock::duration retry_pause =
                                                                      kAcceptRetryPause);

}  // namespace tarvexo
