#pragma once
// The real-time file watcher: a thread that watches the important directories and
// the files directly inside them, and wakes the portal session's wait between
// check-ins through the change notifier when one of them changes. It compares and
// reports nothing itself; the next detection cycle does.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "detection/fim/fim_settings.hpp"
#include "platform/file_events.hpp"

namespace tarvexo::detection::fim {

inline constexpr std::size_t kMaxFimWatchRoots = 48;
inline constexpr std::size_t kMaxFimWatchPaths = 128;
inline constexpr std::size_t kMaxFimWatchPolicyItems = 30;
inline constexpr std::size_t kMaxFimWatchEventsPerWait = 16;
inline constexpr std::chrono::milliseconds kFimWatchWait{150};
inline constexpr std::chrono::milliseconds kMinFimWakeInterval{250};
inline constexpr std::string_view kFimWatchThreadName = "tarvexo-fim-watch";

struct FimWatcherHandle {
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Joined in order when the handle is released.
  std::vector<std::thread> threads;

  FimWatcherHandle() = default;
  FimWatcherHandle(FimWatcherHandle&&) = default;
  FimWatcherHandle& operator=(FimWatcherHandle&& other) noexcept;
  FimWatcherHandle(const FimWatcherHandle&) = delete;
  FimWatcherHandle& operator=(const FimWatcherHandle&) = delete;
  // Dropping the handle stops the watcher.
  ~FimWatcherHandle();
};

// Starts the watcher for the settings' paths and the canary guard's directories; none
// when the settings' realtime is off. A handle without a thread when no root is left
// or the thread cannot be started.
std::optional<FimWatcherHandle> start_realtime_fim_watch(
    const FimSettings& settings, const std::vector<std::filesystem::path>& canary_dirs);

// Sets the stop flag and waits for each thread still held; a thread that ended
// abnormally is ignored.
void stop_fim_watcher(FimWatcherHandle handle);

// The directories to watch, in path order, at most 48: the canary directories, /etc,
// /etc/ssh and the launch item directories, and the directories of the settings'
// first 30 paths (an item that is no directory stands for its parent). Links to
// directories count as directories.
std::vector<std::filesystem::path> select_fim_watch_roots(
    const FimSettings& settings, const std::vector<std::filesystem::path>& canary_dirs);

// The roots (at most 48) followed by the regular files directly inside them (links
// not followed), while the whole list stays within 128 paths.
std::vector<platform::WatchTarget> select_fim_watch_list(
    const std::vector<std::filesystem::path>& roots);

// Lets one wake through per 250 ms; the first event wakes at once.
class FimWakeLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FimWakeLimiter(Clock::time_point start) : last_wake_(start - std::chrono::seconds(10)) {}
  // Whether events seen at `now` wake the session; a wake restarts the interval.
  bool admit(Clock::time_point now);

 private:
  Clock::time_point last_wake_;
};

// Wakes every current waiter of the process's change notifier.
void fim_event_callback();

// The watcher thread's body: watches the list of `roots` until `stop` is set,
// calling `callback` for events at most once per 250 ms and testing `stop` at least
// every 150 ms.
void run_fim_watcher(std::vector<std::filesystem::path> roots,
                     std::shared_ptr<std::atomic<bool>> stop, std::function<void()> callback);

}  // namespace tarvexo::detection::fim
