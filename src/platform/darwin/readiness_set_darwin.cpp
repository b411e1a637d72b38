#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/readiness_set.hpp"

namespace tarvexo::platform {

ReadinessSet::ReadinessSet() : fd_(::kqueue()) {}

ReadinessSet::~ReadinessSet() {
  if (fd_ >= 0) ::close(fd_);
}

// Each direction is a filter of its own, kept in the set and switched on or off.
Result<void> ReadinessSet::watch(int fd, bool read, bool write) {
  if (fd_ < 0) return fail("no readiness set");
  struct kevent changes[2];
  EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | (read ? EV_ENABLE : EV_DISABLE), 0, 0, nullptr);
  EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | (write ? EV_ENABLE : EV_DISABLE), 0, 0, nullptr);
  int done = 0;
  do {
    done = ::kevent(fd_, changes, 2, nullptr, 0, nullptr);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return fail(std::string("watching a descriptor failed: ") + std::strerror(errno));
  return {};
}

void ReadinessSet::forget(int fd) {
  if (fd_ < 0) return;
  // A filter that is not there is refused on its own; the other still goes.
  for (short filter : {EVFILT_READ, EVFILT_WRITE}) {
    struct kevent change;
    EV_SET(&change, fd, filter, EV_DELETE, 0, 0, nullptr);
    (void)::kevent(fd_, &change, 1, nullptr, 0, nullptr);
  }
}

std::size_t ReadinessSet::take_ready(std::span<Readiness> out) {
  if (fd_ < 0) return 0;
  std::array<struct kevent, kMaxReadinessPerLook> events;
  const int room = static_cast<int>(std::min(out.size(), events.size()));
  const timespec now{0, 0};
  int count = 0;
  do {
    count = ::kevent(fd_, nullptr, 0, events.data(), room, &now);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    const struct kevent& event = events[i];
    // The end of the stream is read like data; an error is a failure.
    out[i] = Readiness{.fd = static_cast<int>(event.ident),
                       .readable = event.filter == EVFILT_READ,
                       .writable = event.filter == EVFILT_WRITE,
                       .failed = (event.flags & EV_ERROR) != 0};
  }
  return static_cast<std::size_t>(count);
}

}  // namespace tarvexo::platform
