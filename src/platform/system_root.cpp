#include "platform/system_root.hpp"

#include <mutex>
#include <string>
#include <system_error>

namespace tarvexo::platform {
namespace fs = std::filesystem;
namespace {

// Never destroyed: detached threads (host enforcement of a DLP policy) may still read
// the root while the process exits.
std::mutex& root_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

fs::path& root_storage() {
  static auto* root = new fs::path("/");
  return *root;
}

}  // namespace

fs::path system_root() {
  std::lock_guard lock(root_mutex());
  return root_storage();
}

void set_system_root(const fs::path& root) {
  std::lock_guard lock(root_mutex());
  root_storage() = root;
}

fs::path system_path(std::string_view absolute) {
  fs::path relative(absolute);
  return system_root() / relative.relative_path();
}

fs::path resolve_os_root_links(const fs::path& path, std::span<const RootLink> links,
                               const fs::path& root) {
  std::error_code ec;
  fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return path;
  fs::path first = *relative.begin();
  for (const RootLink& link : links) {
    if (first != fs::path(link.link)) continue;
    fs::path entry = root / link.link;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return path;
    fs::path target = fs::read_symlink(entry, ec);
    if (ec) return path;
    fs::path resolved = root / link.target;
    fs::path pointed = target.is_absolute() ? target : root / target;
    if (pointed.lexically_normal() != resolved.lexically_normal()) return path;
    for (auto it = std::next(relative.begin()); it != relative.end(); ++it) resolved /= *it;
    return resolved;
  }
  return path;
}

fs::path resolve_os_root_links(const fs::path& path) {
  return resolve_os_root_links(path, os_root_links(), system_root());
}

}  // namespace tarvexo::platform
