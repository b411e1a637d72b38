#pragma once
// A set of descriptors watched for readiness that is a descriptor itself: it is
// readable while any descriptor in it is ready, so that one wait in the event loop
// stands for all of them, and a descriptor's watch is changed only when what it is
// watched for changes, not for every wait. Watching is level-triggered: a descriptor
// is reported at every look while it stays ready.

#include <cstddef>
#include <span>

#include "foundation/result.hpp"

namespace tarvexo::platform {

struct Readiness {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  // An error or a hang-up, reported whatever the descriptor is watched for.
  bool failed = false;
};

// Looks at most this many ready descriptors at a time; the rest are there at the next.
inline constexpr std::size_t kMaxReadinessPerLook = 64;

class ReadinessSet {
 public:
  // When the system refuses a set, `fd()` is -1 and every watch fails.
  ReadinessSet();
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  int fd() const { return fd_; }
  // Watches the descriptor for what is asked, adding it to the set when new.
  Result<void> watch(int fd, bool read, bool write);
  // Takes the descriptor out of the set; one not in it is ignored.
  void forget(int fd);
  // The descriptors ready now, at most out.size() of them (and kMaxReadinessPerLook),
  // without waiting. One descriptor may come twice, once for each direction.
  std::size_t take_ready(std::span<Readiness> out);

 private:
  int fd_ = -1;
};

}  // namespace tarvexo::platform
