#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/file_io.hpp"
#include "platform/file_events.hpp"

namespace tarvexo::platform {
namespace {

// NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE
// (0x6f), for directories and files alike; NOTE_LINK is not asked for.
constexpr unsigned kVnodeEvents =
    NOTE_DELETE | NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE;

class KqueueWatch final : public FileEventWatch {
 public:
  KqueueWatch(UniqueFd queue, std::vector<UniqueFd> watched)
      : queue_(std::move(queue)), watched_(std::move(watched)) {}

  std::size_t watched_count() const override { return watched_.size(); }

  std::size_t wait(std::chrono::milliseconds timeout, std::size_t max_events) override {
    std::vector<struct kevent> events(std::max<std::size_t>(max_events, 1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{.tv_sec = static_cast<time_t>(seconds.count()),
                         .tv_nsec = static_cast<long>((timeout - seconds).count() * 1000000)};
    const int got = ::kevent(queue_.get(), nullptr, 0, events.data(),
                             static_cast<int>(std::min<std::size_t>(max_events, events.size())), &limit);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  UniqueFd queue_;
  std::vector<UniqueFd> watched_;
};

}  // namespace

std::unique_ptr<FileEventWatch> FileEventWatch::open(std::span<const WatchTarget> targets) {
  UniqueFd queue(::kqueue());
  if (!queue.is_open()) return nullptr;
  std::vector<UniqueFd> watched;
  std::vector<struct kevent> changes;
  for (const WatchTarget& target : targets) {
    if (target.path.native().find('\0') != std::string::npos) continue;
    UniqueFd fd(::open(target.path.c_str(), O_EVTONLY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(fd.get()), EVFILT_VNODE, EV_ADD | EV_ENABLE | EV_CLEAR,
           kVnodeEvents, 0, nullptr);
    changes.push_back(change);
    watched.push_back(std::move(fd));
  }
  if (watched.empty()) return nullptr;
  // All registrations in one call, as the watch list is fixed from here on.
  ::kevent(queue.get(), changes.data(), static_cast<int>(changes.size()), nullptr, 0, nullptr);
  return std::make_unique<KqueueWatch>(std::move(queue), std::move(watched));
}

}  // namespace tarvexo::platform
