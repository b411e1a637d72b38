#pragma once
// A plain blocking TCP client on the loopback interface, for tests that hold, half
// send or watch a connection to a server under test byte by byte.

#include <cstdint>

namespace tarvexo::test {

// A connected socket to 127.0.0.1 at the port, which the caller closes; -1 when the
// connection was refused.
int connect_loopback(std::uint16_t port);

}  // namespace tarvexo::test
