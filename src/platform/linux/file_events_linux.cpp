#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/file_io.hpp"
#include "platform/file_events.hpp"

namespace tarvexo::platform {
namespace {

// The counterparts of the vnode events asked for on macOS (delete, write, extend,
// attrib, rename, revoke): a directory changes when an entry comes or goes; the
// kernel adds unmount (revoke) and queue overflow by itself.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kCountedEvents = kDirectoryEvents | kFileEvents | IN_UNMOUNT | IN_Q_OVERFLOW;

class InotifyWatch final : public FileEventWatch {
 public:
  explicit InotifyWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  bool add(const WatchTarget& target) {
    if (target.path.native().contains('\0')) return false;
    const std::uint32_t mask = target.kind == WatchedKind::directory ? kDirectoryEvents : kFileEvents;
    const int wd = ::inotify_add_watch(fd_.get(), target.path.c_str(), mask);
    if (wd < 0) return false;
    ++watched_;
    return true;
  }

  std::size_t watched_count() const override { return watched_; }

  std::size_t wait(std::chrono::milliseconds timeout, std::size_t max_events) override {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got <= 0) return 0;
    std::size_t counted = 0;
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer + offset, sizeof event);
      if (counts(event) && counted < max_events) ++counted;
      offset += sizeof(inotify_event) + event.len;
    }
    return counted;
  }

 private:
  // A directory's attribute event about one of its entries (only events on a
  // directory carry a name) is not a change of the directory itself.
  static bool counts(const inotify_event& event) {
    const std::uint32_t mask = event.mask & kCountedEvents;
    return mask != 0 && !(event.len > 0 && mask == IN_ATTRIB);
  }

  UniqueFd fd_;
  std::size_t watched_ = 0;
};

}  // namespace

std::unique_ptr<FileEventWatch> FileEventWatch::open(std::span<const WatchTarget> targets) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.is_open()) return nullptr;
  auto watch = std::make_unique<InotifyWatch>(std::move(fd));
  for (const WatchTarget& target : targets) watch->add(target);
  if (watch->watched_count() == 0) return nullptr;
  return watch;
}

}  // namespace tarvexo::platform
