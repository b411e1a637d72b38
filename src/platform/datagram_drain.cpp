#include "platform/datagram_drain.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/file_io.hpp"

namespace tarvexo::platform {
namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The socket's descriptor while the reactor does not watch it: kept here during a
// busy spell, and put back into the socket before the loop waits or returns. When the
// loop is destroyed while it holds the descriptor (its context went away), or putting
// it back fails, the descriptor is closed here.
class DatagramWatch {
 public:
  DatagramWatch(udp::socket& socket, udp protocol) : socket_(socket), protocol_(protocol) {}
  DatagramWatch(const DatagramWatch&) = delete;
  DatagramWatch& operator=(const DatagramWatch&) = delete;

  int fd() const { return unwatched_.is_open() ? unwatched_.get() : socket_.native_handle(); }

  error_code unwatch() {
    error_code error;
    const int fd = socket_.release(error);
    if (!error) unwatched_ = UniqueFd(fd);
    return error;
  }

  error_code watch() {
    error_code error;
    if (!unwatched_.is_open()) return error;
    socket_.assign(protocol_, unwatched_.get(), error);
    if (!error) (void)unwatched_.release();
    return error;
  }

 private:
  udp::socket& socket_;
  udp protocol_;
  UniqueFd unwatched_;
};

// One turn: batches until the queue is empty, the owner pauses or the cap is reached.
struct TurnEnd {
  std::size_t datagrams = 0;
  bool emptied = false;  // the kernel's queue was empty at the end
  bool paused = false;
  error_code error;
};

TurnEnd read_turn(int fd, DatagramBatch& batch, std::size_t batches_per_turn, const TakeDatagram& take,
                  const AfterDatagramBatch& after_batch) {
  TurnEnd end;
  for (std::size_t round = 0; round < batches_per_turn; ++round) {
    if (const error_code failed = receive_datagram_batch(fd, batch)) {
      end.error = failed;
      return end;
    }
    end.datagrams += batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto sender = batch.sender_address(i)) take(*sender, batch.bytes(i));
    }
    end.emptied = batch.size() < batch.capacity();
    if (after_batch() == DatagramDrainNext::pause) {
      end.paused = true;
      return end;
    }
    if (end.emptied) break;
  }
  return end;
}

asio::awaitable<bool> cancelled() {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// Busy spells until the owner pauses, a receive fails or the loop is stopped.
asio::awaitable<error_code> drain(udp::socket& socket, DatagramWatch& watch, DatagramBatch& batch,
                                  DatagramDrainPacing pacing, const TakeDatagram& take,
                                  const AfterDatagramBatch& after_batch) {
  asio::steady_timer gather(co_await asio::this_coro::executor);
  while (true) {
    if (error_code error = watch.watch()) co_return error;
    if (co_await cancelled()) co_return asio::error::operation_aborted;
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (waited) co_return waited;
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    if (error_code error = watch.unwatch()) co_return error;
    while (true) {
      const TurnEnd end = read_turn(watch.fd(), batch, pacing.batches_per_turn, take, after_batch);
      if (end.error || end.paused) co_return end.error;
      if (end.datagrams == 0) break;  // the spell is over: wait on the reactor again
      if (end.emptied && pacing.gather_pause.count() > 0) {
        gather.expires_after(pacing.gather_pause);
        if (auto [stopped] = co_await gather.async_wait(kNoThrow); stopped) co_return asio::error::operation_aborted;
      } else {
        co_await asio::post(co_await asio::this_coro::executor, kNoThrow);
      }
      if (co_await cancelled()) co_return asio::error::operation_aborted;
    }
  }
}

}  // namespace

asio::awaitable<error_code> run_datagram_drain(udp::socket& socket, DatagramBatch& batch, DatagramDrainPacing pacing,
                                               TakeDatagram take, AfterDatagramBatch after_batch) {
  // A cancellation is looked at before each wait, never thrown into the loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  error_code error;
  const udp protocol = socket.local_endpoint(error).protocol();
  if (error) co_return error;
  DatagramWatch watch(socket, protocol);
  const error_code end = co_await drain(socket, watch, batch, pacing, take, after_batch);
  const error_code back = watch.watch();
  co_return end ? end : back;
}

}  // namespace tarvexo::platform
