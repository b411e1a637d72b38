// sendfile behind the platform seam, on a real loopback TCP connection whose buffers
// are kept small, so that partial sends and a full socket happen on every run.
#include "platform/file_send.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/file_io.hpp"
#include "foundation/owned_thread.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::platform {
namespace {

constexpr int kSmallSocketBuffer = 4096;

std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return bytes;
}

void set_buffer(int fd, int option) { ::setsockopt(fd, SOL_SOCKET, option, &kSmallSocketBuffer, sizeof kSmallSocketBuffer); }

// A connected loopback pair: `sender` non-blocking, both ends with small buffers.
struct SocketPair {
  UniqueFd sender;
  UniqueFd receiver;
};

SocketPair connected_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  SocketPair pair{UniqueFd(-1), UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  set_buffer(pair.receiver.get(), SO_RCVBUF);
  EXPECT_EQ(::connect(pair.receiver.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  pair.sender = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  set_buffer(pair.sender.get(), SO_SNDBUF);
  return pair;
}

UniqueFd file_with(const test::TempDir& dir, std::string_view bytes) {
  test::write_text_file(dir / "package", bytes);
  return UniqueFd(::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC));
}

[[nodiscard]] bool wait_writable(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  return ::poll(&watched, 1, 10000) == 1;
}

TEST(FileSend, PartialSendsThenAFullSocketThenTheRestInOrder) {
  test::TempDir dir;
  const std::string body = patterned_bytes(4 * 1024 * 1024);
  const UniqueFd file = file_with(dir, body);
  SocketPair pair = connected_pair();

  // Nobody reads yet: the socket takes a part and then nothing.
  std::uint64_t offset = 0;
  while (true) {
    auto step = send_file_range(pair.sender.get(), file.get(), offset, body.size() - offset);
    ASSERT_TRUE(step) << step.error().message;
    if (step->state == FileSendState::would_block) break;
    ASSERT_EQ(step->state, FileSendState::sent);
    ASSERT_GT(step->bytes, 0u);
    offset += step->bytes;
  }
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset, body.size());

  std::string received;
  OwnedThread reader([&] {
    char buffer[1000];
    while (true) {
      const ssize_t n = ::recv(pair.receiver.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::size_t full_socket = 0;
  while (offset < body.size()) {
    auto step = send_file_range(pair.sender.get(), file.get(), offset, body.size() - offset);
    ASSERT_TRUE(step) << step.error().message;
    ASSERT_NE(step->state, FileSendState::end_of_file);
    if (step->state == FileSendState::would_block) {
      ++full_socket;
      ASSERT_TRUE(wait_writable(pair.sender.get()));
      continue;
    }
    offset += step->bytes;
  }
  ::shutdown(pair.sender.get(), SHUT_WR);
  reader.join();
  EXPECT_GT(full_socket, 0u);
  EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes, or not in order";
  // The file's own position stayed where it was.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

TEST(FileSend, AFileShorterThanAskedEndsAtItsEnd) {
  test::TempDir dir;
  const UniqueFd file = file_with(dir, "0123456789");
  SocketPair pair = connected_pair();
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    FileSendState state;
    std::size_t bytes;
  };
  const Case cases[] = {
      {4, 100, FileSendState::sent, 6},
      {10, 5, FileSendState::end_of_file, 0},
      {4000, 1, FileSendState::end_of_file, 0},
      {0, 3, FileSendState::sent, 3},
  };
  for (const auto& c : cases) {
    auto step = send_file_range(pair.sender.get(), file.get(), c.offset, c.count);
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(step->state, c.state) << c.offset;
    EXPECT_EQ(step->bytes, c.bytes) << c.offset;
  }
  char buffer[16] = {};
  EXPECT_EQ(::recv(pair.receiver.get(), buffer, 9, MSG_WAITALL), 9);
  EXPECT_EQ(std::string(buffer, 9), "456789012");
}

// SIGPIPE at its default would end this test program: the send must fail instead.
TEST(FileSend, AReaderThatWentAwayIsAnErrorAndNoSignal) {
  test::TempDir dir;
  const UniqueFd file = file_with(dir, patterned_bytes(65536));
  SocketPair pair = connected_pair();
  const linger abort_close{1, 0};
  ::setsockopt(pair.receiver.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  pair.receiver.close();
  struct sigaction default_action {};
  struct sigaction previous {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, &previous);

  // The reset is reported first, a broken pipe on every send after it.
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto step = send_file_range(pair.sender.get(), file.get(), 0, 65536);
    if (!step) errors.push_back(step.error().message);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), errno_text(EPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_NE(sigismember(&pending, SIGPIPE), 1);
}

}  // namespace
}  // namespace tarvexo::platform
