#pragma once
// Change events on a fixed set of directories and files (kqueue vnode events on
// macOS, inotify on Linux). The caller decides what to watch and how often to act on
// events; this only says whether something happened.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace tarvexo::platform {

enum class WatchedKind {
  // Reports entries created, deleted or moved inside it, and its own attribute
  // change, deletion and move.
  directory,
  // Reports writes (also growth), attribute change, deletion, move and revocation.
  file,
};

struct WatchTarget {
  std::filesystem::path path;
  WatchedKind kind = WatchedKind::file;
};

class FileEventWatch {
 public:
  // Watches the targets that can be opened; the others are passed over. Nothing
  // when the kernel queue cannot be created or no target could be watched.
  static std::unique_ptr<FileEventWatch> open(std::span<const WatchTarget> targets);

  virtual ~FileEventWatch() = default;
  // How many targets are watched.
  virtual std::size_t watched_count() const = 0;
  // Waits at most `timeout` and gives the number of events that arrived, at most
  // `max_events`; 0 after the time-out or an error of the wait.
  virtual std::size_t wait(std::chrono::milliseconds timeout, std::size_t max_events) = 0;
};

}  // namespace tarvexo::platform
