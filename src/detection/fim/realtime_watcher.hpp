#pragma once
// The real-time file watcher's handle. The session keeps it while the watcher runs;
// releasing it stops the watcher's threads.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "policy/agent_policy.hpp"

namespace tarvexo::detection::fim {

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

// Starts the watcher for the policy and the canary guard's directories; none when
// the policy's realtime_fim is off. The kqueue watcher is not built yet, so no
// watcher is started and none is returned.
std::optional<FimWatcherHandle> start_realtime_fim_watch(
    const policy::AgentPolicy& policy, const std::vector<std::filesystem::path>& canary_dirs);

// Sets the stop flag and waits for each thread still held; a thread that ended
// abnormally is ignored.
void stop_fim_watcher(FimWatcherHandle handle);

}  // namespace tarvexo::detection::fim
