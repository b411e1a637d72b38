#include "host/program_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using platform::ProcessCredentials;

class ProgramOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::write_text_file(program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  test::TempDir dir;
  fs::path program = dir / "tool";
};

TEST_F(ProgramOwner, RootRunsOnlyWhatNobodyElseCanChange) {
  EXPECT_EQ(credentials_for_root_run(program), (ProcessCredentials{0, 0}));
  // A sticky folder that everyone may write is fine above a root entry.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path inner = shared / "tool";
  fs::copy_file(program, inner);
  ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
  EXPECT_EQ(credentials_for_root_run(inner), (ProcessCredentials{0, 0}));
  // Without the sticky bit anyone could swap it: not run at all.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_EQ(credentials_for_root_run(inner), std::nullopt);
  // A group-writable root file is not run either.
  ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
  EXPECT_EQ(credentials_for_root_run(program), std::nullopt);
}

TEST_F(ProgramOwner, AUserFileRunsAsItsOwnerThroughLinks) {
  // An account the system does not know: its file's group stands in.
  ASSERT_EQ(::chown(program.c_str(), 54321, 54322), 0);
  EXPECT_EQ(credentials_for_root_run(program), (ProcessCredentials{54321, 54322}));
  const fs::path link = dir / "link";
  fs::create_symlink(program, link);
  EXPECT_EQ(credentials_for_root_run(link), (ProcessCredentials{54321, 54322}));
  // A root-owned folder the user may write still gives the user, never root.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(credentials_for_root_run(program), (ProcessCredentials{54321, 54322}));
  EXPECT_EQ(credentials_for_root_run(dir / "missing"), std::nullopt);
  EXPECT_EQ(credentials_for_root_run(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tarvexo
