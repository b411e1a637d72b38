#include "platform/process_spawn.hpp"

#include <unistd.h>

namespace tarvexo::platform::detail {

int keep_only_standard_streams(posix_spawn_file_actions_t* actions, short& /*flags*/) {
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

// glibc clears close-on-exec for a dup2 action onto the same descriptor.
int inherit_standard_stream(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_adddup2(actions, fd, fd);
}

void close_descriptors_from(int first) { ::close_range(static_cast<unsigned>(first), ~0U, 0); }

}  // namespace tarvexo::platform::detail
