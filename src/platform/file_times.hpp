#pragma once
// The times of a file as stat(2) gives them, whose field names differ by system.

#include <sys/stat.h>

#include <ctime>

namespace tarvexo::platform {

// When the file's content last changed, to the nanosecond.
timespec modification_time(const struct stat& status);

}  // namespace tarvexo::platform
