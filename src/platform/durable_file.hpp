#pragma once
// Flushing a written file to stable storage.

namespace tarvexo::platform {

// Flushes the file's data to stable storage (F_FULLFSYNC on macOS, fsync elsewhere),
// retrying while interrupted. Returns false when the flush failed.
bool full_flush(int fd);

}  // namespace tarvexo::platform
