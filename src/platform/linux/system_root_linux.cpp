#include "platform/system_root.hpp"

namespace tarvexo::platform {

// Debian's merged /usr: the top-level program and library directories lead into /usr.
std::span<const RootLink> os_root_links() {
  static constexpr RootLink kLinks[] = {
      {"bin", "usr/bin"}, {"sbin", "usr/sbin"}, {"lib", "usr/lib"},
      {"lib32", "usr/lib32"}, {"lib64", "usr/lib64"}, {"libx32", "usr/libx32"},
  };
  return kLinks;
}

}  // namespace tarvexo::platform
