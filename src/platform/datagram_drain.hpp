#pragma once
// The receive loop of every UDP collector: it waits on the reactor until the socket is
// readable, then takes what the kernel holds without waiting, a batch per system call
// (`receive_datagram_batch`), and hands each datagram with its sender to the owner.
//
// Once datagrams come, the loop reads in turns without the reactor: the socket is
// taken out of the reactor's watch for the busy spell and put back when a turn finds
// the queue empty, before the loop waits again. At line rate every datagram that
// arrived while the loop read or paused woke a worker in the reactor for nothing, and
// the two workers took turns at it (more than the reading itself cost). A turn ends
// when the queue is empty or after `batches_per_turn` batches, and other work of the
// workers (the collector's forwarding, its timer, its stop) has its turn before the
// next; after a turn that emptied the queue the loop lets datagrams gather for
// `gather_pause`, so that at high rates each turn takes whole batches rather than the
// few datagrams that came in since the last one.
//
//   platform::DatagramBatch batch(64, 8192);
//   error_code end = co_await platform::run_datagram_drain(
//       socket, batch, {.batches_per_turn = 4, .gather_pause = 2ms},
//       [&](const address& sender, std::span<const std::uint8_t> bytes) { take(sender, bytes); },
//       [&] { hand_over(); return DatagramDrainNext::read_on; });
//
// The loop returns, with the socket back in the reactor's watch,
// - no error when the owner asked it to pause (it calls the loop again when it wants
//   more; what arrives meanwhile waits in the kernel's queue);
// - operation_aborted when it was cancelled (a terminal cancellation of the coroutine)
//   or the socket was closed while the loop waited on it; a cancellation that arrives
//   during a turn takes effect after it, and the datagrams of that turn were all handed
//   over. The owner stops the loop by cancelling it: a socket closed during a busy
//   spell is not seen until the spell ends;
// - the socket's error when a receive failed, or when the socket could not be taken
//   out of or put back into the reactor's watch; the owner decides whether to go on.
// Datagrams from a sender that is neither IPv4 nor IPv6 are skipped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/datagram_socket.hpp"

namespace tarvexo::platform {

// What the owner wants once a batch was handed over.
enum class DatagramDrainNext {
  read_on,  // the next batch of this turn, if the queue holds more
  pause,    // return now, leaving the rest in the kernel's queue
};

struct DatagramDrainPacing {
  std::size_t batches_per_turn = 1;
  std::chrono::microseconds gather_pause{0};
};

using TakeDatagram = std::function<void(const boost::asio::ip::address& sender, std::span<const std::uint8_t> bytes)>;
using AfterDatagramBatch = std::function<DatagramDrainNext()>;

boost::asio::awaitable<boost::system::error_code> run_datagram_drain(boost::asio::ip::udp::socket& socket,
                                                                     DatagramBatch& batch,
                                                                     DatagramDrainPacing pacing,
                                                                     TakeDatagram take,
                                                                     AfterDatagramBatch after_batch);

}  // namespace tarvexo::platform
