#include "platform/durable_file.hpp"

#include <cerrno>
#include <fcntl.h>

namespace tarvexo::platform {

bool full_flush(int fd) {
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  return rc != -1;
}

}  // namespace tarvexo::platform
