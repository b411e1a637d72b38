#include "inventory/sca/builtin_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inventory/probe_runner.hpp"
#include "inventory/sca/sca_result.hpp"
#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory::sca {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

const std::vector<std::string> kNetwork = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001", "KVKK"};
const std::vector<std::string> kEncryption = {"CIS",  "PCI-DSS", "HIPAA",
                                              "GDPR", "KVKK",    "ISO27001"};
const std::vector<std::string> kAudit = {"CIS", "5651", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"};
const std::vector<std::string> kProtection = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001"};
const std::vector<std::string> kIdentity = {"CIS", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"};

constexpr std::string_view kXProtect = "/Library/Apple/System/Library/CoreServices/XProtect.bundle";
constexpr std::string_view kSocketFilter = "/usr/libexec/ApplicationFirewall/socketfilterfw";
const std::string kSoftwareUpdate = "/Library/Preferences/com.apple.SoftwareUpdate";
const std::string kLoginWindow = "/Library/Preferences/com.apple.loginwindow";

// One built-in row: its probe, an answer under which its kind holds and one
// under which it does not, with the row each gives.
struct Case {
  std::string id;
  std::string severity;
  std::string benchmark;
  Argv argv;  // empty for the path check
  std::string holding_output;
  std::string holding_status;
  std::string holding_detail;
  std::string other_output;
  std::string other_status;
  std::string other_detail;
  const std::vector<std::string>* compliance;
};

Argv socket_filter(std::string flag) {
  return {platform::system_path(kSocketFilter).string(), std::move(flag)};
}

std::vector<Case> cases() {
  return {
      {"mac_filevault",
       "critical",
       "CIS 2.6.1",
       {"fdesetup", "status"},
       "FileVault is On.\n",
       "pass",
       "FileVault is On.",
       "FileVault is Off.\n",
       "fail",
       "FileVault is Off.",
       &kEncryption},
      {"mac_firewall", "high", "CIS 2.5.1", socket_filter("--getglobalstate"),
       "Firewall is enabled. (State = 1)", "pass", "Firewall is enabled. (State = 1)",
       "Firewall is disabled. (State = 0)", "fail", "Firewall is disabled. (State = 0)", &kNetwork},
      {"mac_sip",
       "critical",
       "CIS 5.1",
       {"csrutil", "status"},
       "System Integrity Protection status: ENABLED.",
       "pass",
       "System Integrity Protection status: ENABLED.",
       "System Integrity Protection status: disabled.",
       "fail",
       "System Integrity Protection status: disabled.",
       &kProtection},
      {"mac_gatekeeper",
       "high",
       "CIS 2.6.5",
       {"spctl", "--status"},
       "assessments enabled",
       "pass",
       "assessments enabled",
       "assessments disabled",
       "fail",
       "assessments disabled",
       &kProtection},
      {"mac_xprotect",
       "medium",
       "CIS 1.6",
       {},
       "",
       "pass",
       "XProtect mevcut",
       "",
       "warn",
       "XProtect bundle doğrulanamadı",
       &kProtection},
      {"mac_ssh_disabled",
       "low",
       "CIS 2.4.9",
       {"launchctl", "print", "system/com.openssh.sshd"},
       "system/com.openssh.sshd = {",
       "warn",
       "Uzaktan SSH açık",
       "",
       "pass",
       "SSH devre dışı",
       &kNetwork},
      {"mac_auto_updates",
       "medium",
       "CIS 1.2",
       {"defaults", "read", kSoftwareUpdate, "AutomaticCheckEnabled"},
       "1\n",
       "pass",
       "AutomaticCheckEnabled=1",
       "true",
       "warn",
       "AutomaticCheckEnabled=true",
       &kProtection},
      {"mac_stealth_mode", "medium", "CIS 2.5.2", socket_filter("--getstealthmode"),
       "Firewall stealth mode is on (enabled)", "pass", "Firewall Stealth Mode kontrolü",
       "Firewall stealth mode is on", "warn", "Firewall Stealth Mode kontrolü", &kNetwork},
      {"mac_screensaver_lock",
       "high",
       "CIS 2.11.1",
       {"defaults", "read", "com.apple.screensaver", "askForPassword"},
       "1",
       "pass",
       "askForPassword kontrolü",
       "1 (set)",
       "warn",
       "askForPassword kontrolü",
       &kIdentity},
      {"mac_critical_updates",
       "high",
       "CIS 1.4",
       {"defaults", "read", kSoftwareUpdate, "CriticalUpdateInstall"},
       "1",
       "pass",
       "CriticalUpdateInstall kontrolü",
       "0",
       "warn",
       "CriticalUpdateInstall kontrolü",
       &kProtection},
      {"mac_auto_download",
       "low",
       "CIS 1.3",
       {"defaults", "read", kSoftwareUpdate, "AutomaticDownload"},
       "1",
       "pass",
       "AutomaticDownload kontrolü",
       "0",
       "warn",
       "AutomaticDownload kontrolü",
       &kProtection},
      {"mac_auditd_active",
       "medium",
       "CIS 3.1",
       {"launchctl", "print", "system/com.apple.auditd"},
       "state = running",
       "pass",
       "com.apple.auditd servisi",
       "",
       "warn",
       "com.apple.auditd servisi",
       &kAudit},
      {"mac_safari_safe_open",
       "medium",
       "CIS 6.3.1",
       {"defaults", "read", "com.apple.Safari", "AutoOpenSafeDownloads"},
       "1",
       "warn",
       "AutoOpenSafeDownloads kontrolü",
       "0",
       "pass",
       "AutoOpenSafeDownloads kontrolü",
       &kProtection},
      {"mac_guest_disabled",
       "medium",
       "CIS 2.13.1",
       {"defaults", "read", kLoginWindow, "GuestEnabled"},
       "1",
       "fail",
       "loginwindow GuestEnabled kontrolü",
       "0",
       "pass",
       "loginwindow GuestEnabled kontrolü",
       &kIdentity},
      {"mac_remote_apple_events_off",
       "medium",
       "CIS 2.4.7",
       {"launchctl", "print", "system/com.apple.AEServer"},
       "state = running",
       "warn",
       "com.apple.AEServer durumu",
       "",
       "pass",
       "com.apple.AEServer durumu",
       &kNetwork},
      {"mac_wake_network_off",
       "low",
       "CIS 2.9.1",
       {"pmset", "-g"},
       "System-wide power settings:\n \t womp   \t 1 \t\n sleep 1\n",
       "warn",
       "pmset womp kontrolü",
       " womp                 0\n sleep 1\n",
       "pass",
       "pmset womp kontrolü",
       &kNetwork},
      {"mac_bluetooth_sharing_off",
       "medium",
       "CIS 2.4.4",
       {"defaults", "-currentHost", "read", "com.apple.Bluetooth", "PrefKeyServicesEnabled"},
       "1",
       "warn",
       "PrefKeyServicesEnabled kontrolü",
       "0",
       "pass",
       "PrefKeyServicesEnabled kontrolü",
       &kNetwork},
      {"mac_bonjour_mcast_off",
       "low",
       "CIS 4.1",
       {"defaults", "read", "/Library/Preferences/com.apple.mDNSResponder",
        "NoMulticastAdvertisements"},
       "1",
       "pass",
       "NoMulticastAdvertisements kontrolü",
       "0",
       "warn",
       "NoMulticastAdvertisements kontrolü",
       &kNetwork},
      {"mac_auto_login_disabled",
       "high",
       "CIS 2.13.3",
       {"defaults", "read", kLoginWindow, "autoLoginUser"},
       "alice",
       "fail",
       "loginwindow autoLoginUser kontrolü",
       "",
       "pass",
       "loginwindow autoLoginUser kontrolü",
       &kIdentity},
      {"mac_password_hints_off",
       "low",
       "CIS 2.13.2",
       {"defaults", "read", kLoginWindow, "RetriesUntilHint"},
       "0",
       "pass",
       "RetriesUntilHint kontrolü",
       "3",
       "warn",
       "RetriesUntilHint kontrolü",
       &kIdentity},
      {"mac_firewall_logging", "medium", "CIS 2.5.3", socket_filter("--getloggingmode"),
       "Log mode is on", "pass", "Firewall logging mode kontrolü", "Log mode is off", "warn",
       "Firewall logging mode kontrolü", &kNetwork},
      {"mac_httpd_disabled",
       "medium",
       "CIS 2.4.6",
       {"launchctl", "print", "system/org.apache.httpd"},
       "state = running",
       "fail",
       "org.apache.httpd servisi",
       "",
       "pass",
       "org.apache.httpd servisi",
       &kNetwork},
      {"mac_nfsd_disabled",
       "medium",
       "CIS 2.4.8",
       {"launchctl", "print", "system/com.apple.nfsd"},
       "state = running",
       "warn",
       "com.apple.nfsd servisi",
       "",
       "pass",
       "com.apple.nfsd servisi",
       &kNetwork},
      {"mac_rapid_security_responses",
       "high",
       "CIS 1.5",
       {"defaults", "read", kSoftwareUpdate, "ConfigDataInstall"},
       "1",
       "pass",
       "ConfigDataInstall kontrolü",
       "0",
       "warn",
       "ConfigDataInstall kontrolü",
       &kProtection},
      {"mac_secure_keyboard_terminal",
       "low",
       "CIS 6.4.1",
       {"defaults", "read", "com.apple.Terminal", "SecureKeyboardEntry"},
       "1",
       "pass",
       "Terminal SecureKeyboardEntry kontrolü",
       "0",
       "warn",
       "Terminal SecureKeyboardEntry kontrolü",
       &kIdentity},
  };
}

ProbeOutput answer(std::string stdout_bytes) {
  // Tools such as `defaults` exit 1 for an unset key; the status is not looked
  // at.
  return ProbeOutput{ProbeOutcome::exited, stdout_bytes.empty() ? 1 : 0, std::move(stdout_bytes),
                     false};
}

std::vector<Argv> probes_in_row_order() {
  std::vector<Argv> out;
  for (const Case& c : cases()) {
    if (!c.argv.empty()) out.push_back(c.argv);
  }
  return out;
}

std::vector<ScaCheckResult> run_with(bool holding) {
  ScopedProbeTable::Table table;
  for (const Case& c : cases()) {
    if (!c.argv.empty()) table[c.argv] = answer(holding ? c.holding_output : c.other_output);
  }
  ScopedProbeTable probes(std::move(table));
  auto rows = run_builtin_macos_checks();
  EXPECT_EQ(probes.calls(), probes_in_row_order());
  return rows;
}

TEST(BuiltinMacosChecks, EveryRowWithItsKindHoldingAndNot) {
  test::TempSystemRoot root;
  fs::create_directories(platform::system_path(kXProtect));
  const auto holding = run_with(true);
  fs::remove(platform::system_path(kXProtect));
  const auto other = run_with(false);

  const auto expected = cases();
  ASSERT_EQ(holding.size(), kBuiltinCheckCount);
  ASSERT_EQ(other.size(), kBuiltinCheckCount);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Case& c = expected[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(holding[i].id, c.id);
    EXPECT_EQ(holding[i].severity, c.severity);
    EXPECT_EQ(holding[i].benchmark, c.benchmark);
    EXPECT_EQ(holding[i].status, c.holding_status);
    EXPECT_EQ(holding[i].detail, c.holding_detail);
    EXPECT_EQ(holding[i].compliance, *c.compliance);
    EXPECT_FALSE(holding[i].title.empty());
    EXPECT_FALSE(holding[i].remediation.empty());
    EXPECT_EQ(other[i].status, c.other_status);
    EXPECT_EQ(other[i].detail, c.other_detail);
  }
  // Texts spot-checked where the quoting is easy to get wrong.
  EXPECT_EQ(holding[0].remediation,
            "Sistem Ayarları -> Gizlilik ve Güvenlik altından FileVault'u açın.");
  EXPECT_EQ(holding[21].remediation,
            "`sudo apachectl stop && sudo launchctl disable "
            "system/org.apache.httpd` çalıştırın.");
  EXPECT_EQ(holding[15].title, "Ağ Erişimi İçin Uyandırma (Wake for Network Access) Kapalı");
}

TEST(BuiltinMacosChecks, ProgramsThatDoNotStartCountAsEmptyOutput) {
  test::TempSystemRoot root;
  ScopedProbeTable probes({});
  const auto rows = run_builtin_macos_checks();
  ASSERT_EQ(rows.size(), kBuiltinCheckCount);
  EXPECT_EQ(probes.calls(), probes_in_row_order());
  EXPECT_EQ(rows[0].status, "fail");
  EXPECT_EQ(rows[0].detail, "Bilinmiyor");
  EXPECT_EQ(rows[1].status, "fail");
  EXPECT_EQ(rows[1].detail, "Kapalı");
  EXPECT_EQ(rows[6].status, "warn");
  EXPECT_EQ(rows[6].detail, "AutomaticCheckEnabled=");
  for (std::size_t row : {6u, 15u, 22u, 23u}) EXPECT_EQ(rows[row - 1].status, "pass") << row;
  EXPECT_EQ(rows[11].status, "warn");
  EXPECT_EQ(rows[19].status, "warn");  // an unset hint counter is not "0"
}

TEST(BuiltinMacosChecks, TimedOutProbeWarnsInsteadOfReadingAsOff) {
  test::TempSystemRoot root;
  ScopedProbeTable::Table table;
  for (const std::string service :
       {"com.openssh.sshd", "com.apple.AEServer", "org.apache.httpd", "com.apple.nfsd"}) {
    table[{"launchctl", "print", "system/" + service}] =
        ProbeOutput{ProbeOutcome::timed_out, 0, {}, false};
  }
  ScopedProbeTable probes(std::move(table));
  const auto rows = run_builtin_macos_checks();
  for (std::size_t row : {6u, 15u, 22u, 23u}) {
    EXPECT_EQ(rows[row - 1].status, "warn") << row;
    EXPECT_EQ(rows[row - 1].detail, "Komut zaman aşımına uğradı: launchctl") << row;
  }
}

TEST(BuiltinMacosChecks, WompLines) {
  struct WompCase {
    std::string output;
    std::string status;
  };
  const std::vector<WompCase> womp_cases = {
      {"   womp   1", "warn"}, {" womp 1 \n", "warn"}, {"womp\t1\r\n", "warn"},
      {" womp 0\n", "pass"},   {"sleep 1\n", "pass"},  {"wompx 1", "warn"},
      {"# womp 1", "pass"},    {"", "pass"},
  };
  for (const WompCase& c : womp_cases) {
    ScopedProbeTable probes({{{"pmset", "-g"}, answer(c.output)}});
    EXPECT_EQ(run_builtin_macos_checks()[15].status, c.status) << c.output;
  }
}

TEST(BuiltinMacosChecks, XProtectFolderThroughLinks) {
  test::TempSystemRoot root;
  ScopedProbeTable probes({});
  const fs::path bundle = platform::system_path(kXProtect);
  fs::create_directories(bundle.parent_path());
  fs::create_directories(root.path() / "real");
  fs::create_directory_symlink(root.path() / "real", bundle);
  EXPECT_EQ(run_builtin_macos_checks()[4].status, "pass");
  fs::remove(root.path() / "real");
  EXPECT_EQ(run_builtin_macos_checks()[4].status, "warn");
}

TEST(RunCheckCommand, StandardOutputOnlyDecodedAndTrimmed) {
  {
    ScopedProbeTable probes({{{"tool", "-x"}, answer(" \n\xff on\t\n")}});
    const auto output = run_check_command("tool", {"-x"});
    EXPECT_EQ(output.text, "\xEF\xBF\xBD on");
    EXPECT_FALSE(output.timed_out);
  }
  // A real program that writes only to standard error, and one that cannot
  // start.
  EXPECT_EQ(run_check_command("sh", {"-c", "echo enabled >&2; exit 0"}).text, "");
  EXPECT_EQ(run_check_command("/nonexistent/tarvexo-tool", {}).text, "");
}

}  // namespace
}  // namespace tarvexo::inventory::sca
