#include "detection/fim/realtime_watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "detection/fim/change_notifier.hpp"
#include "detection/fim/fim_snapshot.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"
#include "platform/thread_name.hpp"

namespace tarvexo::detection::fim {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 4> kFixedWatchRoots = {
    "/etc", "/etc/ssh", "/Library/LaunchDaemons", "/Library/LaunchAgents"};

void stop_and_join(FimWatcherHandle& handle) {
  if (handle.stop) handle.stop->store(true);
  for (auto& thread : handle.threads) {
    if (thread.joinable()) thread.join();
  }
  handle.threads.clear();
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The directory a policy watch path stands for: itself when it is a directory,
// else (a file, or a path not there yet) its parent.
std::optional<fs::path> watch_root_of_item(std::string_view raw_item) {
  const std::string_view item = trim(raw_item);
  if (!acceptable_fim_path_item(item)) return std::nullopt;
  const fs::path path(item);
  if (is_directory_followed(path)) return path;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && is_directory_followed(parent)) return parent;
  return std::nullopt;
}

bool is_regular_unfollowed(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

FimWatcherHandle& FimWatcherHandle::operator=(FimWatcherHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join(*this);
    roots = std::move(other.roots);
    stop = std::move(other.stop);
    threads = std::move(other.threads);
  }
  return *this;
}

FimWatcherHandle::~FimWatcherHandle() { stop_and_join(*this); }

std::vector<fs::path> select_fim_watch_roots(const FimSettings& settings,
                                             const std::vector<fs::path>& canary_dirs) {
  // fs::path orders component by component.
  std::set<fs::path> candidates;
  for (const fs::path& dir : canary_dirs) {
    if (is_directory_followed(dir)) candidates.insert(dir);
  }
  for (std::string_view fixed : kFixedWatchRoots) {
    const fs::path dir = platform::system_path(fixed);
    if (is_directory_followed(dir)) candidates.insert(dir);
  }
  const std::size_t items = std::min(settings.paths.size(), kMaxFimWatchPolicyItems);
  for (std::size_t i = 0; i < items; ++i) {
    if (auto root = watch_root_of_item(settings.paths[i])) candidates.insert(std::move(*root));
  }
  std::vector<fs::path> roots;
  for (const fs::path& candidate : candidates) {
    if (roots.size() == kMaxFimWatchRoots) break;
    roots.push_back(candidate);
  }
  // Looked at again: a directory may have gone while the others were examined.
  std::erase_if(roots, [](const fs::path& root) { return !is_directory_followed(root); });
  return roots;
}

std::vector<platform::WatchTarget> select_fim_watch_list(const std::vector<fs::path>& roots) {
  const std::size_t root_count = std::min(roots.size(), kMaxFimWatchRoots);
  std::vector<platform::WatchTarget> targets;
  std::vector<platform::WatchTarget> files;
  for (std::size_t i = 0; i < root_count; ++i) {
    targets.push_back({.path = roots[i], .kind = platform::WatchedKind::directory});
  }
  for (std::size_t i = 0; i < root_count && root_count + files.size() < kMaxFimWatchPaths; ++i) {
    std::error_code ec;
    fs::directory_iterator it(roots[i], ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || root_count + files.size() >= kMaxFimWatchPaths) break;
      if (is_regular_unfollowed(it->path())) {
        files.push_back({.path = it->path(), .kind = platform::WatchedKind::file});
      }
    }
  }
  targets.insert(targets.end(), std::make_move_iterator(files.begin()),
                 std::make_move_iterator(files.end()));
  return targets;
}

bool FimWakeLimiter::admit(Clock::time_point now) {
  if (now - last_wake_ < kMinFimWakeInterval) return false;
  last_wake_ = now;
  return true;
}

void fim_event_callback() { fim_change_notifier().notify(); }

void run_fim_watcher(std::vector<fs::path> roots, std::shared_ptr<std::atomic<bool>> stop,
                     std::function<void()> callback) {
  const auto targets = select_fim_watch_list(roots);
  const auto watch = platform::FileEventWatch::open(targets);
  if (!watch) return;
  FimWakeLimiter limiter(FimWakeLimiter::Clock::now());
  while (!stop->load()) {
    if (watch->wait(kFimWatchWait, kMaxFimWatchEventsPerWait) == 0) continue;
    // Which file changed and how is left to the detection cycle.
    if (limiter.admit(FimWakeLimiter::Clock::now())) callback();
  }
}

std::optional<FimWatcherHandle> start_realtime_fim_watch(const FimSettings& settings,
                                                         const std::vector<fs::path>& canary_dirs) {
  if (!settings.realtime) return std::nullopt;
  FimWatcherHandle handle;
  handle.roots = select_fim_watch_roots(settings, canary_dirs);
  if (handle.roots.empty()) return handle;
  try {
    handle.threads.emplace_back([roots = handle.roots, stop = handle.stop] {
      platform::set_current_thread_name(kFimWatchThreadName);
      run_fim_watcher(roots, stop, &fim_event_callback);
    });
  } catch (const std::system_error&) {
    // No thread: the detection cycles still find every change on their schedule.
  }
  return handle;
}

void stop_fim_watcher(FimWatcherHandle handle) { stop_and_join(handle); }

}  // namespace tarvexo::detection::fim
