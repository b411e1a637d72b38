#include "support/network_namespace.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_rerun.hpp"

namespace tarvexo::test {
namespace {

constexpr std::string_view kInsideMarker = "TARVEXO_TEST_PRIVATE_NETWORK";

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

}  // namespace

NamespaceRun run_current_test_in_private_network() {
  if (is_inner_run(kInsideMarker)) {
    EXPECT_TRUE(bring_loopback_up()) << "loopback could not be brought up";
    return NamespaceRun::inside;
  }
  // As root the namespaces need nothing more; otherwise a user namespace makes them.
  std::vector<std::string> command = {"unshare", "--net", "--mount"};
  if (::geteuid() != 0) command.insert(command.begin() + 1, "--map-root-user");
  std::vector<std::string> probe = command;
  probe.push_back("true");
  if (run_and_wait(probe) != 0) return NamespaceRun::unavailable;
  command.push_back("--");
  rerun_current_test(std::move(command), kInsideMarker);
  return NamespaceRun::finished;
}

}  // namespace tarvexo::test
