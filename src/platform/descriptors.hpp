#pragma once
// Descriptors that are close-on-exec from the start: sockets, pipes and socket pairs.
// Where the system sets the flag in the same call (Linux) it does; elsewhere it is set
// right after, and children are spawned with every descriptor but their streams
// closed, so none leaks into a child either way. On failure nothing stays open and
// errno tells why, as after the system call, so each caller words its own error.

#include <optional>

#include "foundation/file_io.hpp"

namespace tarvexo::platform {

enum class SocketBlocking { blocking, non_blocking };

// A socket of `family`, `type` and `protocol` as socket(2) takes them; not open on
// failure.
UniqueFd open_socket(int family, int type, int protocol, SocketBlocking blocking = SocketBlocking::blocking);

// The two ends of a pipe, or of a connected pair of sockets (both ends of which read
// and write).
struct DescriptorPair {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::optional<DescriptorPair> open_pipe();
std::optional<DescriptorPair> open_socket_pair(int family, int type);

}  // namespace tarvexo::platform
