#include "platform/system_root.hpp"

#include <mutex>
#include <string>
#include <system_error>

namespace tarvexo::platform {
namespace fs = std::filesystem;
namespace {

// The root and its lock, made on first use (the first path the process forms, before
// any thread that forms paths is started), so they go only after every owner of such
// a thread has joined it. The mutex is a leaf.
struct SystemRootState {
  std::mutex mutex;
  fs::path root{"/"};
};

SystemRootState& system_root_state() {
  static SystemRootState state;
  return state;
}

}  // namespace

fs::path system_root() {
  auto& state = system_root_state();
  std::lock_guard lock(state.mutex);
  return state.root;
}

void set_system_root(const fs::path& root) {
  auto& state = system_root_state();
  std::lock_guard lock(state.mutex);
  state.root = root;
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
