#include <pthread.h>

#include <string>

#include "platform/thread_name.hpp"

namespace tarvexo::platform {
namespace {
// The kernel keeps 16 bytes including the terminating NUL.
constexpr std::size_t kMaxThreadNameBytes = 15;
}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tarvexo::platform
