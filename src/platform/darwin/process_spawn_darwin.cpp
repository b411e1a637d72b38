#include "platform/process_spawn.hpp"

#include <unistd.h>

namespace tarvexo::platform::detail {

// Every descriptor is closed on exec except those the file actions name; the three
// standard streams are always named by a dup2 or inherit action.
int keep_only_standard_streams(posix_spawn_file_actions_t* /*actions*/, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

int inherit_standard_stream(posix_spawn_file_actions_t* actions, int fd) {
  return posix_spawn_file_actions_addinherit_np(actions, fd);
}

void close_descriptors_from(int first) {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (limit > 0 ? limit : 10240); ++fd) ::close(fd);
}

}  // namespace tarvexo::platform::detail
