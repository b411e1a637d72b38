#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

namespace tarvexo::platform {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Descriptors, SocketsAreCloseOnExecAndNonBlockingWhenAsked) {
  const UniqueFd blocking = open_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(blocking.is_open());
  EXPECT_TRUE(close_on_exec(blocking.get()));
  EXPECT_FALSE(non_blocking(blocking.get()));

  const UniqueFd stream = open_socket(AF_INET, SOCK_STREAM, 0, SocketBlocking::non_blocking);
  ASSERT_TRUE(stream.is_open());
  EXPECT_TRUE(close_on_exec(stream.get()));
  EXPECT_TRUE(non_blocking(stream.get()));
}

TEST(Descriptors, AFailedSocketLeavesItsErrno) {
  errno = 0;
  const UniqueFd refused = open_socket(-1, SOCK_STREAM, 0);
  EXPECT_FALSE(refused.is_open());
  EXPECT_NE(errno, 0);
}

TEST(Descriptors, PipesAndSocketPairsCarryBytesAndAreCloseOnExec) {
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  auto pair = open_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  for (DescriptorPair* ends : {&*pipe, &*pair}) {
    EXPECT_TRUE(close_on_exec(ends->read_end.get()));
    EXPECT_TRUE(close_on_exec(ends->write_end.get()));
    ASSERT_EQ(::write(ends->write_end.get(), "hi", 2), 2);
    std::array<char, 2> got{};
    ASSERT_EQ(::read(ends->read_end.get(), got.data(), got.size()), 2);
    EXPECT_EQ(std::string(got.data(), 2), "hi");
  }
}

}  // namespace
}  // namespace tarvexo::platform
