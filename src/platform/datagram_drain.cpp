#include "platform/datagram_drain.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo::platform {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One wake: batches until the queue is empty, the owner pauses or the cap is reached.
// Whether the owner paused; the receive error, if one ended the wake.
struct WakeEnd {
  bool paused = false;
  error_code error;
};

WakeEnd drain_wake(int fd, DatagramBatch& batch, std::size_t batches_per_wake, const TakeDatagram& take,
                   const AfterDatagramBatch& after_batch) {
  for (std::size_t round = 0; round < batches_per_wake; ++round) {
    const error_code failed = receive_datagram_batch(fd, batch);
    if (failed) return {false, failed};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto sender = batch.sender_address(i)) take(*sender, batch.bytes(i));
    }
    if (after_batch() == DatagramDrainNext::pause) return {true, {}};
    if (batch.size() < batch.capacity()) break;
  }
  return {};
}

}  // namespace

asio::awaitable<error_code> run_datagram_drain(asio::ip::udp::socket& socket, DatagramBatch& batch,
                                               std::size_t batches_per_wake, TakeDatagram take,
                                               AfterDatagramBatch after_batch) {
  // A cancellation is looked at before each wait, never thrown into the loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (true) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    WakeEnd end = drain_wake(socket.native_handle(), batch, batches_per_wake, take, after_batch);
    if (end.error || end.paused) co_return end.error;
  }
}

}  // namespace tarvexo::platform
