// The pending update record, the start-up handling and the watchdog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "delivery/update/pending_update.hpp"
#include "delivery/update/update_download.hpp"
#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::delivery::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PendingUpdateTest : public ::testing::Test {
 protected:
  PendingUpdateTest() {
    env_.set("TARVEXO_CONFIG_DIR", config_.path().string());  // the agent log goes there
    test::write_recording_program(root_.path() / "usr/sbin/installer", record_);
  }

  fs::path pending_file() const { return state_ / "update-pending.json"; }
  void write_pending(std::string_view text) const { test::write_text_file(pending_file(), text); }
  std::string blocked() const { return test::read_text_file(state_ / "update-blocked"); }

  // A roll-back installer with its digest in the record.
  Pending failing_record(const fs::path& installer) const {
    test::write_text_file(installer, "roll back to 0.5.32");
    fs::permissions(installer, fs::perms(0600));
    return Pending{"0.5.32", "0.5.33", installer.string(), sha256_hex(std::string("roll back to 0.5.32")),
                   3,        false};
  }

  bool installer_started_with(const fs::path& package) const {
    // The fake installer is not awaited; give it time to write its line.
    return test::eventually([&] { return fs::exists(record_); }, 5s, 10ms) &&
           test::read_text_file(record_) == "-pkg " + package.string() + " -target /\n";
  }

  std::string agent_log() const {
    return fs::exists(config_ / "tarvexo.log") ? test::read_text_file(config_ / "tarvexo.log") : "";
  }

  test::ScopedEnv env_;
  test::TempDir config_;
  test::TempSystemRoot root_;
  test::TempDir state_;
  fs::path record_ = root_.path() / "installer-args";
};

TEST_F(PendingUpdateTest, RecordForms) {
  const Pending record{"0.5.33", "0.5.34", "", "", 0, false};
  write_update_pending(state_.path(), record);
  EXPECT_EQ(
      test::read_text_file(pending_file()),
      R"({"from":"0.5.33","to":"0.5.34","installer":"","installer_sha256":"","boots":0,"survived":false})");
  EXPECT_EQ(read_update_pending(state_.path()), record);

  struct Case {
    std::string_view text;
    std::optional<Pending> read;
  };
  const Case cases[] = {
      {R"(["a","b","/p","ff",2,true])", Pending{"a", "b", "/p", "ff", 2, true}},
      {R"({"survived":true,"boots":4294967295,"to":"b","from":"a","installer":"","x":[1]})",
       Pending{"a", "b", "", "", 4294967295u, true}},
      {R"({"from":"a","to":"b","installer":"","boots":-1,"survived":false})", std::nullopt},
      {R"({"from":"a","to":"b","installer":"","boots":4294967296,"survived":false})", std::nullopt},
      {R"({"from":"a","to":"b","installer":"","survived":false})", std::nullopt},
      {R"({"from":"a","to":"b","installer":"","boots":1,"survived":"no"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    write_pending(c.text);
    EXPECT_EQ(read_update_pending(state_.path()), c.read) << c.text;
  }
  remove_update_pending(state_.path());
  EXPECT_FALSE(fs::exists(pending_file()));
  remove_update_pending(state_.path());  // absent: silent
}

TEST_F(PendingUpdateTest, LinksAreNeitherReadNorWrittenThrough) {
  test::TempDir elsewhere;
  const fs::path target = elsewhere / "target.json";
  test::write_text_file(target, R"({"from":"a","to":"0.5.33","installer":"","boots":0,"survived":false})");
  fs::create_symlink(target, pending_file());
  EXPECT_FALSE(read_update_pending(state_.path()));
  write_update_pending(state_.path(), Pending{"x", "y", "", "", 1, true});
  EXPECT_EQ(test::read_text_file(target),
            R"({"from":"a","to":"0.5.33","installer":"","boots":0,"survived":false})");
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);
  // Removing takes the link away, not its target.
  remove_update_pending(state_.path());
  EXPECT_FALSE(fs::is_symlink(pending_file()));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(PendingUpdateTest, BlockListKeepsTheLastVersion) {
  mark_update_blocked(state_.path(), "0.5.34");
  mark_update_blocked(state_.path(), "0.5.35");
  EXPECT_EQ(blocked(), "0.5.35");
}

TEST_F(PendingUpdateTest, StartsOneToThreeRunTheWatchdog) {
  write_pending(R"({"from":"0.5.32","to":"v0.5.33","installer":"","boots":0,"survived":false})");
  for (std::uint32_t boots = 1; boots <= 3; ++boots) {
    EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed_with_watchdog);
    EXPECT_EQ(read_update_pending(state_.path()), (Pending{"0.5.32", "v0.5.33", "", "", boots, false}));
  }
  // A survived start does not count, it only re-arms the watchdog.
  write_update_pending(state_.path(), Pending{"0.5.32", "0.5.33", "", "", 0, true});
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed_with_watchdog);
  EXPECT_EQ(read_update_pending(state_.path()), (Pending{"0.5.32", "0.5.33", "", "", 0, false}));
}

TEST_F(PendingUpdateTest, StaleRecordIsForgottenNotBlocked) {
  write_update_pending(state_.path(), Pending{"0.5.32", "0.5.34", "", "", 3, false});
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_FALSE(fs::exists(state_ / "update-blocked"));
}

TEST_F(PendingUpdateTest, FourthUnsurvivedStartRollsBackAtOnce) {
  const fs::path installer = state_ / "rollback.pkg";
  write_update_pending(state_.path(), failing_record(installer));
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::end_task);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_EQ(blocked(), "0.5.33");
  EXPECT_TRUE(installer_started_with(installer));
  EXPECT_NE(agent_log().find(" [tarvexo-agent] rolling back failed update 0.5.33\n"), std::string::npos);
}

TEST_F(PendingUpdateTest, RollBackStartsNothingOthersCouldChange) {
  // Group-writable installer; then a group-writable directory above it.
  const fs::path open_installer = state_ / "open.pkg";
  write_update_pending(state_.path(), failing_record(open_installer));
  fs::permissions(open_installer, fs::perms(0660));
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);
  EXPECT_EQ(blocked(), "0.5.33");

  const fs::path shared_dir = state_ / "shared";
  fs::create_directories(shared_dir);
  fs::permissions(shared_dir, fs::perms(0777));
  write_update_pending(state_.path(), failing_record(shared_dir / "rollback.pkg"));
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);

  // A record others could have written names no installer worth starting.
  const fs::path installer = state_ / "rollback.pkg";
  write_update_pending(state_.path(), failing_record(installer));
  fs::permissions(pending_file(), fs::perms(0666));
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);
  EXPECT_FALSE(fs::exists(record_));
  // One line for each refusal, and no claim of a roll-back.
  EXPECT_EQ(std::ranges::count(agent_log(), '\n'), 3);
  EXPECT_EQ(agent_log().find("rolling back"), std::string::npos);
}

TEST_F(PendingUpdateTest, RollBackWithoutDigestOrFileEndsQuietly) {
  const fs::path installer = state_ / "rollback.pkg";
  Pending unverified = failing_record(installer);
  unverified.installer_sha256.clear();
  write_update_pending(state_.path(), unverified);
  // Attempted (and ended) but refused by the guard: nothing runs.
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::end_task);
  EXPECT_EQ(install_verified_pkg(state_ / "never-registered.pkg").error().message,
            "installer was not verified");

  Pending missing = failing_record(installer);
  missing.installer = (state_ / "gone.pkg").string();
  write_update_pending(state_.path(), missing);
  EXPECT_EQ(handle_pending_update_at_start(state_.path(), "0.5.33"), StartDecision::proceed);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(PendingUpdateTest, WatchdogCommitsOnceThePortalWasReached) {
  Runtime runtime;
  write_update_pending(state_.path(), Pending{"0.5.32", "0.5.33", "", "", 2, false});
  int looks = 0;
  auto healthy = [&] { return ++looks == 3; };
  ASSERT_TRUE(runtime.run_until_complete(run_update_watchdog(state_.path(), {1ms, 1ms}, healthy), 10s));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_FALSE(fs::exists(state_ / "update-blocked"));
}

TEST_F(PendingUpdateTest, WatchdogBlocksAtItsLastLook) {
  Runtime runtime;
  const fs::path installer = state_ / "rollback.pkg";
  Pending record = failing_record(installer);
  record.boots = 1;
  write_update_pending(state_.path(), record);
  int looks = 0;
  // The record is marked survived before the first look.
  auto healthy = [&] {
    if (looks++ == 0) EXPECT_EQ(read_update_pending(state_.path())->survived, true);
    return false;
  };
  ASSERT_TRUE(runtime.run_until_complete(run_update_watchdog(state_.path(), {1ms, 1ms}, healthy), 10s));
  EXPECT_EQ(looks, 15);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_EQ(blocked(), "0.5.33");
  EXPECT_TRUE(installer_started_with(installer));
}

}  // namespace
}  // namespace tarvexo::delivery::update
