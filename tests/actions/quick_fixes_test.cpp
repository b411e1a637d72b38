// The quick fixes that run something and the network guard, with recording fakes on
// a PATH that holds nothing else (the real resolver cache is never flushed), and the
// temporary and configuration directories in test directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>

#include "actions/network_guard.hpp"
#include "actions/quick_fixes.hpp"
#include "host/agent_log.hpp"
#include "support/fake_commands.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo::actions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuickFixes : public ::testing::Test {
 protected:
  QuickFixes() {
    // The fakes need only `cat` besides the shell's own commands.
    fs::create_symlink("/bin/cat", tools_ / "cat");
    fs::create_directories(temp_dir());
    env_.set("PATH", fakes_.path().string() + ":" + tools_.path().string())
        .set("TARVEXO_CONFIG_DIR", config_dir().string())
        .set("HOME", home_.path().string())
        .set("TMPDIR", temp_dir().string());
  }
  ~QuickFixes() override { confirm_network_guard(); }

  fs::path config_dir() const { return home_ / "config"; }
  fs::path temp_dir() const { return home_ / "tmp"; }
  fs::path backup() const { return config_dir() / kNetBackupFileName; }

  std::size_t timed_out_lines() const {
    const auto lines = test::agent_log_lines(config_dir() / kAgentLogFileName);
    return static_cast<std::size_t>(std::ranges::count(lines, "[host] " + std::string(kNetGuardTimedOutLine)));
  }

  void add_fake_ip() {
    fakes_.add("ip", "case \"$1\" in addr) printf '1: lo: <LOOPBACK>\\n    inet 127.0.0.1/8\\n';; "
                     "route) printf 'default via 10.0.0.1 dev eth0\\n';; esac");
  }

  test::TempDir home_;
  test::TempDir tools_;
  test::FakeCommandDir fakes_;
  test::CleanDirectoryEnv env_;
};

TEST_F(QuickFixes, NamesOutsideTheTableAreUnknown) {
  for (const char* name : {"gpupdate", "flush_dnsxx", "net_guard_ar", "", "Flush_dns"}) {
    EXPECT_EQ(run_quick_fix_action(name), (ActionResult{false, "Bilinmeyen onarım komutu."})) << name;
  }
}

TEST_F(QuickFixes, FlushDnsAnswersOkWhateverResolvectlDoes) {
  fakes_.add_recorder("resolvectl");
  EXPECT_EQ(run_quick_fix_action("flush_dns"), (ActionResult{true, "DNS önbelleği temizlendi."}));
  EXPECT_EQ(fakes_.recorded_calls("resolvectl"), (std::vector<std::string>{"[flush-caches]"}));
  fakes_.add_recorder("resolvectl", 1);
  EXPECT_EQ(run_quick_fix_action("flush_dns"), (ActionResult{true, "DNS önbelleği yenilendi."}));
  fs::remove(fakes_.path() / "resolvectl");
  EXPECT_EQ(run_quick_fix_action("flush_dns"), (ActionResult{true, "DNS önbelleği yenilendi."}));
}

TEST_F(QuickFixes, CleanTempDeletesTopLevelFilesButTheAgentsOwn) {
  test::write_text_file(temp_dir() / "tarvexo-x", "kept");
  test::write_text_file(temp_dir() / "tarvexo", "kept too");
  test::write_text_file(temp_dir() / "Tarvexo-x", std::string(1048576, 'a'));
  test::write_text_file(temp_dir() / "report.tmp", std::string(104858, 'b'));
  fs::create_directories(temp_dir() / "sub");
  test::write_text_file(temp_dir() / "sub" / "inner", "kept below the top level");

  EXPECT_EQ(run_quick_fix_action("clean_temp"),
            (ActionResult{true, "Geçici klasör temizlendi (2 dosya, 1.1 MB boşaltıldı)."}));
  EXPECT_TRUE(fs::exists(temp_dir() / "tarvexo-x"));
  EXPECT_TRUE(fs::exists(temp_dir() / "tarvexo"));
  EXPECT_FALSE(fs::exists(temp_dir() / "Tarvexo-x"));
  EXPECT_FALSE(fs::exists(temp_dir() / "report.tmp"));
  EXPECT_TRUE(fs::exists(temp_dir() / "sub" / "inner"));

  EXPECT_EQ(run_quick_fix_action("clean_temp"),
            (ActionResult{true, "Geçici klasör temizlendi (0 dosya, 0.0 MB boşaltıldı)."}));
  fs::remove_all(temp_dir());
  EXPECT_EQ(run_quick_fix_action("clean_temp"),
            (ActionResult{true, "Geçici klasör temizlendi (0 dosya, 0.0 MB boşaltıldı)."}));
}

TEST_F(QuickFixes, EventErrorsQuotesTheErrorLog) {
  fakes_.add_recorder("journalctl", 0, "  Dec 16 kernel: disk error\nDec 16 sshd: fatal\n\n");
  EXPECT_EQ(run_quick_fix_action("event_errors"),
            (ActionResult{true, "Son Kritik Hatalar:\nDec 16 kernel: disk error\nDec 16 sshd: fatal"}));
  EXPECT_EQ(fakes_.recorded_calls("journalctl"), (std::vector<std::string>{"[-p][err][-n][5][--no-pager]"}));

  fakes_.add_recorder("journalctl", 1, " \n");
  EXPECT_EQ(run_quick_fix_action("event_errors"),
            (ActionResult{true, "Son Kritik Hatalar:\nKritik uygulama hatası bulunamadı."}));

  std::string long_output;
  for (int i = 0; i < 4000; ++i) long_output += "ş";
  fakes_.add_recorder("journalctl", 0, long_output);
  const ActionResult cut = run_quick_fix_action("event_errors");
  EXPECT_EQ(cut.message, "Son Kritik Hatalar:\n" + long_output.substr(0, 2 * kMaxErrorLogScalars));

  fs::remove(fakes_.path() / "journalctl");
  const ActionResult missing = run_quick_fix_action("event_errors");
  EXPECT_TRUE(missing.ok);
  EXPECT_TRUE(missing.message.starts_with("Son Kritik Hatalar:\nOlay kayıtları okunamadı: ")) << missing.message;
}

const ActionResult kConfirmed{true, "Yeni ağ ayarları onaylandı ve kalıcı hale getirildi."};

TEST_F(QuickFixes, ArmingTakesThePrivateBackupButPromisesNoRollBack) {
  add_fake_ip();
  const ActionResult armed = run_quick_fix_action("net_guard_arm");
  EXPECT_EQ(armed, (ActionResult{false, "Ağ yedeği alındı (90 sn onay süresi), ancak otomatik geri alma bu "
                                        "platformda desteklenmiyor: bağlantı kesilirse ayarlar geri alınmayacak."}));
  EXPECT_EQ(test::read_text_file(backup()),
            "# tarvexo-net-backup\n1: lo: <LOOPBACK>\n    inet 127.0.0.1/8\n\ndefault via 10.0.0.1 dev eth0\n");
  struct stat status{};
  ASSERT_EQ(::stat(backup().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  EXPECT_EQ(run_quick_fix_action("net_guard_confirm"), kConfirmed);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(run_quick_fix_action("net_guard_confirm"), kConfirmed);

  // Without `ip` both sections are empty; an existing backup is replaced and made private.
  fs::remove(fakes_.path() / "ip");
  test::write_text_file(backup(), "old backup that is longer than the new one");
  fs::permissions(backup(), fs::perms(0644));
  EXPECT_FALSE(run_quick_fix_action("net_guard_arm").ok);
  EXPECT_EQ(test::read_text_file(backup()), "# tarvexo-net-backup\n\n");
  ASSERT_EQ(::stat(backup().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  EXPECT_EQ(run_quick_fix_action("net_guard_restore"),
            (ActionResult{false, "Ağ yedeği geri yükleme bu platformda henüz desteklenmiyor."}));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(QuickFixes, LinkedBackupPathsAreRefused) {
  const fs::path victim = home_ / "victim";
  test::write_text_file(victim, "precious");
  fs::create_directories(config_dir());
  fs::create_symlink(victim, backup());
  EXPECT_EQ(run_quick_fix_action("net_guard_arm"),
            (ActionResult{false, "Ağ yedeği yolu sembolik bağ nedeniyle reddedildi."}));
  EXPECT_EQ(run_quick_fix_action("net_guard_restore"),
            (ActionResult{false, "Ağ yedeği dosyası sembolik bağ nedeniyle reddedildi."}));
  EXPECT_EQ(test::read_text_file(victim), "precious");

  // A link further up the path counts too.
  fs::remove_all(config_dir());
  const fs::path real_config = home_ / "real-config";
  fs::create_directories(real_config);
  fs::create_directory_symlink(real_config, config_dir());
  EXPECT_EQ(run_quick_fix_action("net_guard_arm"),
            (ActionResult{false, "Ağ yedeği yolu sembolik bağ nedeniyle reddedildi."}));
  EXPECT_FALSE(fs::exists(real_config / kNetBackupFileName));
}

// The guard's timers run for real, one to three seconds.
TEST_F(QuickFixes, AnUnconfirmedGuardTimesOutOnce) {
  EXPECT_FALSE(arm_network_guard_for(1).ok);
  ASSERT_TRUE(fs::exists(backup()));
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(backup()); }, 5s, 20ms));
  ASSERT_TRUE(test::eventually([&] { return timed_out_lines() == 1; }, 2s, 20ms));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(timed_out_lines(), 1u);
}

TEST_F(QuickFixes, ReArmingSupersedesTheFirstTimer) {
  EXPECT_FALSE(arm_network_guard_for(1).ok);
  EXPECT_FALSE(arm_network_guard_for(3).ok);
  // The first timer would have expired after one second.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(timed_out_lines(), 0u);
  EXPECT_TRUE(fs::exists(backup()));
  ASSERT_TRUE(test::eventually([&] { return timed_out_lines() == 1; }, 4s, 20ms));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(backup()); }, 2s, 20ms));
}

TEST_F(QuickFixes, ConfirmingInTimeStopsTheTimer) {
  EXPECT_FALSE(arm_network_guard_for(1).ok);
  EXPECT_EQ(confirm_network_guard(), kConfirmed);
  EXPECT_FALSE(fs::exists(backup()));
  test::write_text_file(backup(), "a later backup the stopped timer must not delete");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(timed_out_lines(), 0u);
  EXPECT_TRUE(fs::exists(backup()));
}

}  // namespace
}  // namespace tarvexo::actions
