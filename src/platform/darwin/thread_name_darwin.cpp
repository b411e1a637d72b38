#include <pthread.h>

#include <string>

#include "platform/thread_name.hpp"

namespace tarvexo::platform {
namespace {
// MAXTHREADNAMESIZE is 64 including the terminating NUL.
constexpr std::size_t kMaxThreadNameBytes = 63;
}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  ::pthread_setname_np(cut.c_str());
}

}  // namespace tarvexo::platform
