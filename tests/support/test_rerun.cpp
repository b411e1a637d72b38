#include "support/test_rerun.hpp"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvexo::test {
namespace {

constexpr int kSpawnFailed = 127;

}  // namespace

bool is_inner_run(std::string_view marker) {
  const char* inside = std::getenv(std::string(marker).c_str());
  return inside != nullptr && std::string_view(inside) == "1";
}

void rerun_current_test(std::vector<std::string> wrapper, std::string_view marker) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return;
  }
  for (std::string part : {std::string("env"), std::string(marker) + "=1",
                           std::string(self, static_cast<std::size_t>(length)),
                           std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}) {
    wrapper.push_back(std::move(part));
  }
  EXPECT_EQ(run_and_wait(wrapper), 0) << "the test failed in its inner run (its output is above)";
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

}  // namespace tarvexo::test
