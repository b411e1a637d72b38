#include "platform/file_times.hpp"

namespace tarvexo::platform {

timespec modification_time(const struct stat& status) { return status.st_mtim; }

}  // namespace tarvexo::platform
