#include "platform/durable_file.hpp"

#include <cerrno>
#include <unistd.h>

namespace tarvexo::platform {

bool full_flush(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace tarvexo::platform
