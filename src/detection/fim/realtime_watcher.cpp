#include "detection/fim/realtime_watcher.hpp"

namespace tarvexo::detection::fim {
namespace {

void stop_and_join(FimWatcherHandle& handle) {
  if (handle.stop) handle.stop->store(true);
  for (auto& thread : handle.threads) {
    if (thread.joinable()) thread.join();
  }
  handle.threads.clear();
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

std::optional<FimWatcherHandle> start_realtime_fim_watch(
    const policy::AgentPolicy& /*policy*/,
    const std::vector<std::filesystem::path>& /*canary_dirs*/) {
  return std::nullopt;
}

void stop_fim_watcher(FimWatcherHandle handle) { stop_and_join(handle); }

}  // namespace tarvexo::detection::fim
