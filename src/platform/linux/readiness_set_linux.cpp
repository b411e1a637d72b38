#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/readiness_set.hpp"

namespace tarvexo::platform {

ReadinessSet::ReadinessSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessSet::~ReadinessSet() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ReadinessSet::watch(int fd, bool read, bool write) {
  if (fd_ < 0) return fail("no readiness set");
  epoll_event event{};
  event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  event.data.fd = fd;
  if (::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) == 0) return {};
  if (errno == ENOENT && ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0) return {};
  return fail(std::string("watching a descriptor failed: ") + std::strerror(errno));
}

void ReadinessSet::forget(int fd) {
  if (fd_ >= 0) (void)::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

std::size_t ReadinessSet::take_ready(std::span<Readiness> out) {
  if (fd_ < 0) return 0;
  std::array<epoll_event, kMaxReadinessPerLook> events;
  const int room = static_cast<int>(std::min(out.size(), events.size()));
  int count = 0;
  do {
    count = ::epoll_wait(fd_, events.data(), room, 0);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t what = events[i].events;
    out[i] = Readiness{.fd = events[i].data.fd,
                       .readable = (what & EPOLLIN) != 0,
                       .writable = (what & EPOLLOUT) != 0,
                       .failed = (what & (EPOLLERR | EPOLLHUP)) != 0};
  }
  return static_cast<std::size_t>(count);
}

}  // namespace tarvexo::platform
