#include "platform/system_root.hpp"

namespace tarvexo::platform {

std::span<const RootLink> os_root_links() {
  static constexpr RootLink kLinks[] = {
      {"etc", "private/etc"}, {"var", "private/var"}, {"tmp", "private/tmp"},
  };
  return kLinks;
}

}  // namespace tarvexo::platform
