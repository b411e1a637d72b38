#pragma once
// How the portal session stops when the supervisor cancels it. Timers and transfers
// end with an error when cancelled, and blocking work hands back "cancelled" while it
// runs on; after each such wait the session asks whether it was cancelled and, if so,
// unwinds with asio's own operation_aborted error, which its entry catches.

#include <boost/asio/awaitable.hpp>

namespace tarvexo::portal {

// Whether the calling coroutine has been cancelled.
boost::asio::awaitable<bool> session_cancelled();

// Ends the calling coroutine with boost::system::system_error(operation_aborted) when
// it has been cancelled; otherwise does nothing.
boost::asio::awaitable<void> stop_if_cancelled();

}  // namespace tarvexo::portal
