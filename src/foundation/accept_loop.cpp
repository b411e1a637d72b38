#include "foundation/accept_loop.hpp"

#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

namespace errc = boost::system::errc;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr errc::errc_t kResourceShortage[] = {
    errc::too_many_files_open, errc::too_many_files_open_in_system,
    errc::no_buffer_space,     errc::not_enough_memory,
};

// Failures of one connection or of the network that leave the listener usable.
constexpr errc::errc_t kConnectionTrouble[] = {
    errc::connection_aborted, errc::connection_reset, errc::connection_refused,
    errc::protocol_error,     errc::network_down,     errc::network_unreachable,
    errc::host_unreachable,   errc::timed_out,        errc::interrupted,
    errc::resource_unavailable_try_again,            errc::operation_would_block,
};

// Compared as conditions: the socket layer reports errors in the system category.
bool is_one_of(const error_code& error, std::span<const errc::errc_t> codes) {
  for (auto code : codes) {
    if (error == code) return true;
  }
  return false;
}

void admit(tcp::socket connection, const std::shared_ptr<PermitPool>& permits, const ServeConnection& serve,
           const AdmitConnection& admit_filter) {
  const bool admitted = !admit_filter || admit_filter(connection);
  auto permit = admitted ? permits->try_acquire() : std::nullopt;
  if (!permit) {
    error_code ignored;
    connection.close(ignored);
    return;
  }
  auto strand = asio::make_strand(connection.get_executor());
  asio::co_spawn(strand, serve(std::move(connection), std::move(*permit)), asio::detached);
}

}  // namespace

bool accept_error_is_resource_shortage(const error_code& error) { return is_one_of(error, kResourceShortage); }

bool accept_error_is_transient(const error_code& error) {
  return is_one_of(error, kConnectionTrouble) || accept_error_is_resource_shortage(error);
}

asio::awaitable<error_code> run_accept_loop(tcp::acceptor& listener, std::shared_ptr<PermitPool> permits,
                                            AcceptErrorRule rule, ServeConnection serve, AdmitConnection admit_filter,
                                            std::chrono::steady_clock::duration retry_pause) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    std::tuple<error_code, tcp::socket> accepted = co_await listener.async_accept(kNoThrow);
    const error_code error = std::get<0>(accepted);
    if (!error) {
      admit(std::move(std::get<1>(accepted)), permits, serve, admit_filter);
      continue;
    }
    if (rule == AcceptErrorRule::stop || !accept_error_is_transient(error)) co_return error;
    if (accept_error_is_resource_shortage(error)) {
      pause.expires_after(retry_pause);
      auto [paused] = co_await pause.async_wait(kNoThrow);
      if (paused == asio::error::operation_aborted) co_return paused;
    }
  }
}

}  // namespace tarvexo
