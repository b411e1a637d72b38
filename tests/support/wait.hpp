#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>

namespace tarvexo::test {

// Asks `condition` every `step` until it holds or `limit` has passed; asks once more
// at the end so a slow last step still counts. Whether it held.
[[nodiscard]] bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step);

// Whether something accepts a TCP connection on 127.0.0.1 at the port.
[[nodiscard]] bool accepts_tcp(unsigned short port);

// Whether the server on the port (IPv4, this network namespace) has taken every
// connection made to it and closed it after reading it to its end: none waits in the
// listener's queue, and none is open or half-closed on the server's side.
[[nodiscard]] bool tcp_connections_all_taken(unsigned short port);

}  // namespace tarvexo::test
