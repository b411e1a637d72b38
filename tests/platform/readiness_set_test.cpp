#include "platform/readiness_set.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tarvexo::platform {
namespace {

// Both ends of a connected pair of stream sockets, closed at the end.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  int mine() const { return ends[0]; }
  void send_from_peer() { ASSERT_EQ(::write(ends[1], "x", 1), 1); }
  void close_peer() { ::close(std::exchange(ends[1], -1)); }
};

// What a look at the set finds, merged per descriptor.
struct Seen {
  bool readable = false;
  bool writable = false;
  bool failed = false;
  bool any = false;
};

Seen look(ReadinessSet& set, int fd) {
  std::array<Readiness, kMaxReadinessPerLook> ready;
  Seen seen;
  const std::size_t count = set.take_ready(ready);
  for (std::size_t i = 0; i < count; ++i) {
    if (ready[i].fd != fd) continue;
    seen.any = true;
    seen.readable = seen.readable || ready[i].readable;
    seen.writable = seen.writable || ready[i].writable;
    seen.failed = seen.failed || ready[i].failed;
  }
  return seen;
}

bool set_is_readable(const ReadinessSet& set) {
  pollfd watched{set.fd(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

TEST(ReadinessSet, ReportsWhatEachSocketIsWatchedForWhileItStaysReady) {
  ReadinessSet set;
  ASSERT_GE(set.fd(), 0);
  Pair pair;
  ASSERT_TRUE(set.watch(pair.mine(), true, false));
  EXPECT_FALSE(look(set, pair.mine()).any) << "nothing has arrived";
  EXPECT_FALSE(set_is_readable(set));

  pair.send_from_peer();
  EXPECT_TRUE(set_is_readable(set)) << "one wait on the set stands for its sockets";
  for (int i = 0; i < 2; ++i) {
    Seen seen = look(set, pair.mine());
    EXPECT_TRUE(seen.readable) << "look " << i << ": reported while the byte waits";
    EXPECT_FALSE(seen.writable) << "look " << i << ": not watched for writing";
  }

  // Watched for writing only: the waiting byte no longer counts.
  ASSERT_TRUE(set.watch(pair.mine(), false, true));
  Seen seen = look(set, pair.mine());
  EXPECT_TRUE(seen.writable);
  EXPECT_FALSE(seen.readable);

  // Watched for nothing, then forgotten (twice: the second time it is not there).
  ASSERT_TRUE(set.watch(pair.mine(), false, false));
  EXPECT_FALSE(look(set, pair.mine()).any);
  set.forget(pair.mine());
  set.forget(pair.mine());
  EXPECT_FALSE(look(set, pair.mine()).any);
  EXPECT_FALSE(set_is_readable(set));

  // Watched again after it left the set.
  ASSERT_TRUE(set.watch(pair.mine(), true, false));
  EXPECT_TRUE(look(set, pair.mine()).readable);
}

TEST(ReadinessSet, APeerThatHungUpIsReportedAndABadDescriptorRefused) {
  ReadinessSet set;
  Pair pair;
  ASSERT_TRUE(set.watch(pair.mine(), true, false));
  pair.close_peer();
  Seen seen = look(set, pair.mine());
  EXPECT_TRUE(seen.readable || seen.failed) << "the end of the stream is news to the reader";

  int closed = ::dup(pair.mine());
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_FALSE(set.watch(closed, true, false));
}

// Many ready sockets come out a look's worth at a time; none is lost.
TEST(ReadinessSet, MoreReadySocketsThanALookHoldsComeAtTheNextLook) {
  ReadinessSet set;
  std::vector<Pair> pairs(kMaxReadinessPerLook + 5);
  for (auto& pair : pairs) {
    ASSERT_TRUE(set.watch(pair.mine(), true, false));
    pair.send_from_peer();
  }
  std::array<Readiness, 8> small;
  EXPECT_EQ(set.take_ready(small), small.size());
  std::vector<int> seen;
  std::array<Readiness, kMaxReadinessPerLook> ready;
  for (int round = 0; round < 3; ++round) {
    const std::size_t count = set.take_ready(ready);
    for (std::size_t i = 0; i < count; ++i) seen.push_back(ready[i].fd);
  }
  for (auto& pair : pairs) EXPECT_NE(std::ranges::count(seen, pair.mine()), 0) << pair.mine();
}

}  // namespace
}  // namespace tarvexo::platform
