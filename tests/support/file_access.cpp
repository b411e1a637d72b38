#include "support/file_access.hpp"

#include <stdexcept>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tarvexo::test {

#if defined(__linux__)
namespace {

constexpr std::uint32_t kOverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

Capabilities current() {
  Capabilities caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0) throw std::runtime_error("capget failed");
  return caps;
}

void apply(Capabilities& caps) {
  if (::syscall(SYS_capset, &caps.header, caps.data) != 0) throw std::runtime_error("capset failed");
}

}  // namespace

WithoutFileAccessOverride::WithoutFileAccessOverride() {
  Capabilities caps = current();
  saved_effective_ = caps.data[0].effective;
  if ((saved_effective_ & kOverrideBits) == 0) return;
  caps.data[0].effective &= ~kOverrideBits;
  apply(caps);
  lowered_ = true;
}

WithoutFileAccessOverride::~WithoutFileAccessOverride() {
  if (!lowered_) return;
  // The effective set is raised again from the permitted set, which was never lowered.
  Capabilities caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return;
  caps.data[0].effective = saved_effective_;
  ::syscall(SYS_capset, &caps.header, caps.data);
}
#else
WithoutFileAccessOverride::WithoutFileAccessOverride() = default;
WithoutFileAccessOverride::~WithoutFileAccessOverride() = default;
#endif

}  // namespace tarvexo::test
