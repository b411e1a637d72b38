#pragma once
// The receive loop of every UDP collector: it waits on the reactor until the socket is
// readable, then takes what the kernel holds without waiting, a batch per system call
// (`receive_datagram_batch`), and hands each datagram with its sender to the owner.
// A wake ends when the queue is empty or after `batches_per_wake` batches; the loop
// then waits again, so a sender at full rate cannot keep the other work of the
// workers (the collector's forwarding, its timer, its stop) from its turn.
//
//   platform::DatagramBatch batch(64, 8192);
//   error_code end = co_await platform::run_datagram_drain(
//       socket, batch, 4,
//       [&](const address& sender, std::span<const std::uint8_t> bytes) { take(sender, bytes); },
//       [&] { hand_over(); return DatagramDrainNext::read_on; });
//
// The loop returns
// - no error when the owner asked it to pause (it calls the loop again when it wants
//   more; what arrives meanwhile waits in the kernel's queue);
// - operation_aborted when it was cancelled (a terminal cancellation of the coroutine)
//   or the socket was closed; a cancellation that arrives while a wake runs takes
//   effect before the next wait, and the datagrams of that wake were all handed over;
// - the socket's error when a receive failed; the owner decides whether to go on.
// Datagrams from a sender that is neither IPv4 nor IPv6 are skipped.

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
  read_on,  // the next batch of this wake, if the queue holds more
  pause,    // return now, leaving the rest in the kernel's queue
};

using TakeDatagram = std::function<void(const boost::asio::ip::address& sender, std::span<const std::uint8_t> bytes)>;
using AfterDatagramBatch = std::function<DatagramDrainNext()>;

boost::asio::awaitable<boost::system::error_code> run_datagram_drain(boost::asio::ip::udp::socket& socket,
                                                                     DatagramBatch& batch,
                                                                     std::size_t batches_per_wake,
                                                                     TakeDatagram take,
                                                                     AfterDatagramBatch after_batch);

}  // namespace tarvexo::platform
