#include "portal/session_stop.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tarvexo::portal {

boost::asio::awaitable<bool> session_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

boost::asio::awaitable<void> stop_if_cancelled() {
  if (co_await session_cancelled()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace tarvexo::portal
