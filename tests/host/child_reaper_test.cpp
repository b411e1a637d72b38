#include "host/child_reaper.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace tarvexo {
namespace {

using namespace std::chrono_literals;

pid_t start_child_that_exits() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  return pid;
}

TEST(ChildReaper, CollectsAnAdoptedChildSoNoZombieStays) {
  ChildReaper reaper;
  const pid_t pid = start_child_that_exits();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(reaper.adopt(pid));
  EXPECT_TRUE(test::eventually([&] { return reaper.waiting() == 0; }, 5s, 20ms));
  // Reaped: it is no child of this process any more.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildReaper, StopJoinsWhileAChildStillRunsAndRefusesLaterAdoptions) {
  ChildReaper reaper;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(reaper.adopt(pid));
  reaper.stop();
  EXPECT_EQ(reaper.waiting(), 1u);
  EXPECT_FALSE(reaper.adopt(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace tarvexo
