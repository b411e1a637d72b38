#include "support/network_namespace.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvexo::test {
namespace {

constexpr const char* kInsideMarker = "TARVEXO_TEST_PRIVATE_NETWORK";
constexpr int kSpawnFailed = 127;

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

int run_and_wait(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return kSpawnFailed;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kSpawnFailed;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

NamespaceRun run_current_test_in_private_network() {
  if (const char* inside = std::getenv(kInsideMarker); inside != nullptr && std::string(inside) == "1") {
    EXPECT_TRUE(bring_loopback_up()) << "loopback could not be brought up";
    return NamespaceRun::inside;
  }
  // As root the namespaces need nothing more; otherwise a user namespace makes them.
  std::vector<std::string> command = {"unshare", "--net", "--mount"};
  if (::geteuid() != 0) command.insert(command.begin() + 1, "--map-root-user");
  std::vector<std::string> probe = command;
  probe.push_back("true");
  if (run_and_wait(probe) != 0) return NamespaceRun::unavailable;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096] = {};
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return NamespaceRun::finished;
  }
  for (std::string part : {std::string("--"), std::string("env"), std::string(kInsideMarker) + "=1",
                           std::string(self, static_cast<std::size_t>(length)),
                           std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}) {
    command.push_back(std::move(part));
  }
  int status = run_and_wait(command);
  EXPECT_EQ(status, 0) << "the test failed inside its private network namespace (its output is above)";
  return NamespaceRun::finished;
}

}  // namespace tarvexo::test
