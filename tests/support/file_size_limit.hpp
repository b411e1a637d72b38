#pragma once
// Makes writes to regular files fail past a size for its lifetime, the way a full disk
// makes a write fail halfway: the process's file-size limit is lowered and SIGXFSZ
// ignored, so the write that crosses the limit ends short and the next one fails with
// EFBIG; both are restored when it ends. Only the soft limit moves, so no privilege
// is needed, and nothing outside the process changes.

#include <csignal>
#include <cstdint>
#include <sys/resource.h>

namespace tarvexo::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_limit_ {};
  struct sigaction saved_action_ {};
};

}  // namespace tarvexo::test
