#include "support/file_size_limit.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarvexo::test {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0) throw std::runtime_error("getrlimit failed");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) throw std::runtime_error("sigaction failed");
  struct rlimit lowered = saved_limit_;
  lowered.rlim_cur = std::min(static_cast<rlim_t>(bytes), saved_limit_.rlim_max);
  if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    throw std::runtime_error("setrlimit failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
  ::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace tarvexo::test
