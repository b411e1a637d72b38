#pragma once
// Where the operating system's fixed directories are, and the links the operating
// system itself puts at the root (on macOS /etc, /var and /tmp lead into /private).
//
// Every fixed system path of the agent is formed with `system_path`, so that tests
// can move the whole tree under a temporary root.

#include <filesystem>
#include <span>
#include <string_view>

namespace tarvexo::platform {

// "/" unless a test moved it.
std::filesystem::path system_root();
void set_system_root(const std::filesystem::path& root);

// The absolute system path (for example "/etc/tarvexo") under the system root.
std::filesystem::path system_path(std::string_view absolute);

// A link that the operating system places at its root: `link` (for example "etc")
// points to `target` (for example "private/etc"), both relative to the root.
struct RootLink {
  std::string_view link;
  std::string_view target;
};

// The root links of this operating system.
std::span<const RootLink> os_root_links();

// Rewrites a path that begins with one of the root links to the link's target, when
// that entry under `root` is indeed a symbolic link pointing where the operating
// system puts it ("private/etc" or "/private/etc"). Any other path is returned
// unchanged, so every other link stays visible to the callers' link checks.
std::filesystem::path resolve_os_root_links(const std::filesystem::path& path,
                                            std::span<const RootLink> links,
                                            const std::filesystem::path& root);
std::filesystem::path resolve_os_root_links(const std::filesystem::path& path);

}  // namespace tarvexo::platform
