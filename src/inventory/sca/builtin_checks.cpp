#include "inventory/sca/builtin_checks.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "foundation/text.hpp"
#include "inventory/probe_runner.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::inventory::sca {

namespace {

enum class ProbeKind {
  // The output, ASCII-lower-cased, contains `operand`.
  contains,
  // The output is exactly `operand`.
  equals,
  non_empty,
  // The path in the probe's first word exists (links followed); nothing is started.
  exists,
  // Some line starts with "womp" and ends in "1" (blanks around ignored).
  womp_line,
};

enum class DetailRule {
  // The output as printed, or `detail` when it is empty.
  output_or,
  // `detail` when the kind holds, else `detail_otherwise`.
  by_holding,
  // `detail` followed by the output.
  prefixed_output,
  fixed,
};

constexpr std::size_t kMaxProbeWords = 5;

struct BuiltinCheck {
  std::string_view id;
  std::string_view severity;
  std::string_view benchmark;
  std::string_view category;
  std::string_view title;
  std::string_view remediation;
  // Program and arguments; unused trailing words are empty. An absolute program path
  // is a system path.
  std::array<std::string_view, kMaxProbeWords> probe;
  ProbeKind kind;
  std::string_view operand;
  std::string_view status_when_holds;
  std::string_view status_otherwise;
  DetailRule detail_rule;
  std::string_view detail;
  std::string_view detail_otherwise = {};
};

constexpr std::string_view kSocketFilter = "/usr/libexec/ApplicationFirewall/socketfilterfw";
constexpr std::string_view kSoftwareUpdate = "/Library/Preferences/com.apple.SoftwareUpdate";
constexpr std::string_view kLoginWindow = "/Library/Preferences/com.apple.loginwindow";

constexpr std::array<BuiltinCheck, kBuiltinCheckCount> kBuiltinChecks = {{
    {"mac_filevault", "critical", "CIS 2.6.1", "Şifreleme", "FileVault Disk Şifrelemesi",
     "Sistem Ayarları -> Gizlilik ve Güvenlik altından FileVault'u açın.", {"fdesetup", "status"},
     ProbeKind::contains, "on", "pass", "fail", DetailRule::output_or, "Bilinmiyor"},
    {"mac_firewall", "high", "CIS 2.5.1", "Ağ", "macOS Uygulama Güvenlik Duvarı",
     "Uygulama güvenlik duvarını etkinleştirin.", {kSocketFilter, "--getglobalstate"},
     ProbeKind::contains, "enabled", "pass", "fail", DetailRule::output_or, "Kapalı"},
    {"mac_sip", "critical", "CIS 5.1", "Bütünlük", "System Integrity Protection (SIP)",
     "Recovery modundan `csrutil enable` ile SIP'i etkinleştirin.", {"csrutil", "status"},
     ProbeKind::contains, "enabled", "pass", "fail", DetailRule::output_or, "Bilinmiyor"},
    {"mac_gatekeeper", "high", "CIS 2.6.5", "Yürütme", "Gatekeeper Uygulama Doğrulaması",
     "`sudo spctl --master-enable` çalıştırın.", {"spctl", "--status"}, ProbeKind::contains, "enabled",
     "pass", "fail", DetailRule::output_or, "Bilinmiyor"},
    {"mac_xprotect", "medium", "CIS 1.6", "Zararlı Koruması", "Apple XProtect İmza Koruması",
     "macOS güvenlik veri güncellemelerini açın.",
     {"/Library/Apple/System/Library/CoreServices/XProtect.bundle"}, ProbeKind::exists, "", "pass",
     "warn", DetailRule::by_holding, "XProtect mevcut", "XProtect bundle doğrulanamadı"},
    {"mac_ssh_disabled", "low", "CIS 2.4.9", "Uzak Erişim", "Gereksiz Uzak SSH Kısıtı",
     "Yönetim için gerekmiyorsa Remote Login (SSH) kapatın.",
     {"launchctl", "print", "system/com.openssh.sshd"}, ProbeKind::non_empty, "", "warn", "pass",
     DetailRule::by_holding, "Uzaktan SSH açık", "SSH devre dışı"},
    {"mac_auto_updates", "medium", "CIS 1.2", "Yama", "Otomatik Yazılım Güncelleme Kontrolü",
     "Otomatik güncelleme kontrolünü etkinleştirin.",
     {"defaults", "read", kSoftwareUpdate, "AutomaticCheckEnabled"}, ProbeKind::equals, "1", "pass",
     "warn", DetailRule::prefixed_output, "AutomaticCheckEnabled="},
    {"mac_stealth_mode", "medium", "CIS 2.5.2", "Ağ", "macOS Firewall Stealth Modu",
     "`socketfilterfw --setstealthmode on` uygulayın.", {kSocketFilter, "--getstealthmode"},
     ProbeKind::contains, "enabled", "pass", "warn", DetailRule::fixed, "Firewall Stealth Mode kontrolü"},
    {"mac_screensaver_lock", "high", "CIS 2.11.1", "Kimlik", "Ekran Koruyucu Parola Kilidi",
     "Kilit ekranında parola istemeyi zorunlu kılın.",
     {"defaults", "read", "com.apple.screensaver", "askForPassword"}, ProbeKind::equals, "1", "pass",
     "warn", DetailRule::fixed, "askForPassword kontrolü"},
    {"mac_critical_updates", "high", "CIS 1.4", "Yama",
     "Kritik Güvenlik ve XProtect Veri Güncellemeleri",
     "Sistem Verileri ve Güvenlik Güncellemelerini otomatik yükle açın.",
     {"defaults", "read", kSoftwareUpdate, "CriticalUpdateInstall"}, ProbeKind::equals, "1", "pass",
     "warn", DetailRule::fixed, "CriticalUpdateInstall kontrolü"},
    {"mac_auto_download", "low", "CIS 1.3", "Yama", "Güvenlik Güncellemelerini Otomatik İndirme",
     "`AutomaticDownload = 1` ayarlayın.", {"defaults", "read", kSoftwareUpdate, "AutomaticDownload"},
     ProbeKind::equals, "1", "pass", "warn", DetailRule::fixed, "AutomaticDownload kontrolü"},
    {"mac_auditd_active", "medium", "CIS 3.1", "Denetim", "macOS Güvenlik Denetimi (auditd)",
     "`sudo launchctl load -w /System/Library/LaunchDaemons/com.apple.auditd.plist` çalıştırın.",
     {"launchctl", "print", "system/com.apple.auditd"}, ProbeKind::non_empty, "", "pass", "warn",
     DetailRule::fixed, "com.apple.auditd servisi"},
    {"mac_safari_safe_open", "medium", "CIS 6.3.1", "Yürütme",
     "Safari Güvenli Dosyaları Otomatik Açma Kapalı",
     "Safari içinde 'Open safe files after downloading' seçeneğini kapatın.",
     {"defaults", "read", "com.apple.Safari", "AutoOpenSafeDownloads"}, ProbeKind::equals, "1", "warn",
     "pass", DetailRule::fixed, "AutoOpenSafeDownloads kontrolü"},
    {"mac_guest_disabled", "medium", "CIS 2.13.1", "Kimlik", "Konuk (Guest) Hesabı Devre Dışı",
     "Sistem Ayarları altından Konuk Kullanıcı oturumunu kapatın.",
     {"defaults", "read", kLoginWindow, "GuestEnabled"}, ProbeKind::equals, "1", "fail", "pass",
     DetailRule::fixed, "loginwindow GuestEnabled kontrolü"},
    {"mac_remote_apple_events_off", "medium", "CIS 2.4.7", "Uzak Erişim",
     "Remote Apple Events Devre Dışı", "`sudo systemsetup -setremoteappleevents off` uygulayın.",
     {"launchctl", "print", "system/com.apple.AEServer"}, ProbeKind::non_empty, "", "warn", "pass",
     DetailRule::fixed, "com.apple.AEServer durumu"},
    {"mac_wake_network_off", "low", "CIS 2.9.1", "Ağ",
     "Ağ Erişimi İçin Uyandırma (Wake for Network Access) Kapalı", "`sudo pmset -a womp 0` uygulayın.",
     {"pmset", "-g"}, ProbeKind::womp_line, "", "warn", "pass", DetailRule::fixed, "pmset womp kontrolü"},
    {"mac_bluetooth_sharing_off", "medium", "CIS 2.4.4", "Ağ", "Bluetooth Dosya Paylaşımı Kapalı",
     "Bluetooth Sharing seçeneğini devre dışı bırakın.",
     {"defaults", "-currentHost", "read", "com.apple.Bluetooth", "PrefKeyServicesEnabled"},
     ProbeKind::equals, "1", "warn", "pass", DetailRule::fixed, "PrefKeyServicesEnabled kontrolü"},
    {"mac_bonjour_mcast_off", "low", "CIS 4.1", "Ağ", "Bonjour Çoklu Yayın Tanıtımları Kapalı",
     "`defaults write /Library/Preferences/com.apple.mDNSResponder NoMulticastAdvertisements "
     "-bool true` ayarlayın.",
     {"defaults", "read", "/Library/Preferences/com.apple.mDNSResponder", "NoMulticastAdvertisements"},
     ProbeKind::equals, "1", "pass", "warn", DetailRule::fixed, "NoMulticastAdvertisements kontrolü"},
    {"mac_auto_login_disabled", "high", "CIS 2.13.3", "Kimlik",
     "Otomatik Oturum Açma (AutoLogin) Kapalı",
     "`sudo defaults delete /Library/Preferences/com.apple.loginwindow autoLoginUser` uygulayın.",
     {"defaults", "read", kLoginWindow, "autoLoginUser"}, ProbeKind::non_empty, "", "fail", "pass",
     DetailRule::fixed, "loginwindow autoLoginUser kontrolü"},
    {"mac_password_hints_off", "low", "CIS 2.13.2", "Kimlik", "Oturum Açma Parola İpuçları Kapalı",
     "`sudo defaults write /Library/Preferences/com.apple.loginwindow RetriesUntilHint -int 0` "
     "ayarlayın.",
     {"defaults", "read", kLoginWindow, "RetriesUntilHint"}, ProbeKind::equals, "0", "pass", "warn",
     DetailRule::fixed, "RetriesUntilHint kontrolü"},
    {"mac_firewall_logging", "medium", "CIS 2.5.3", "Denetim", "macOS Firewall Günlükleme Etkin",
     "`socketfilterfw --setloggingmode on` çalıştırın.", {kSocketFilter, "--getloggingmode"},
     ProbeKind::contains, "on", "pass", "warn", DetailRule::fixed, "Firewall logging mode kontrolü"},
    {"mac_httpd_disabled", "medium", "CIS 2.4.6", "Ağ", "Yerleşik HTTP Sunucusu (Apache) Kapalı",
     "`sudo apachectl stop && sudo launchctl disable system/org.apache.httpd` çalıştırın.",
     {"launchctl", "print", "system/org.apache.httpd"}, ProbeKind::non_empty, "", "fail", "pass",
     DetailRule::fixed, "org.apache.httpd servisi"},
    {"mac_nfsd_disabled", "medium", "CIS 2.4.8", "Ağ", "NFS Sunucusu (nfsd) Devre Dışı",
     "`sudo nfsd disable` çalıştırın.", {"launchctl", "print", "system/com.apple.nfsd"},
     ProbeKind::non_empty, "", "warn", "pass", DetailRule::fixed, "com.apple.nfsd servisi"},
    {"mac_rapid_security_responses", "high", "CIS 1.5", "Yama",
     "Sistem Veri Dosyaları ve Rapid Security Responses Etkin",
     "Sistem Veri Dosyaları ve Güvenlik Yanıtlarını otomatik yükle açın.",
     {"defaults", "read", kSoftwareUpdate, "ConfigDataInstall"}, ProbeKind::equals, "1", "pass", "warn",
     DetailRule::fixed, "ConfigDataInstall kontrolü"},
    {"mac_secure_keyboard_terminal", "low", "CIS 6.4.1", "Kimlik",
     "Terminal Secure Keyboard Entry Etkin", "Terminal menüsünden Secure Keyboard Entry açın.",
     {"defaults", "read", "com.apple.Terminal", "SecureKeyboardEntry"}, ProbeKind::equals, "1", "pass",
     "warn", DetailRule::fixed, "Terminal SecureKeyboardEntry kontrolü"},
}};

// Absolute tool and bundle paths are system paths, so tests can move them.
std::string probe_word(std::string_view word) {
  return word.starts_with('/') ? platform::system_path(word).string() : std::string(word);
}

bool has_womp_line(std::string_view output) {
  for (auto part : std::views::split(output, '\n')) {
    const std::string_view line = trim_end(trim_start(std::string_view(part.begin(), part.end())));
    if (line.starts_with("womp") && line.ends_with('1')) return true;
  }
  return false;
}

bool kind_holds(const BuiltinCheck& check, std::string_view output) {
  switch (check.kind) {
    case ProbeKind::contains:
      return !output.empty() && ascii_lowercase(output).contains(check.operand);
    case ProbeKind::equals:
      return output == check.operand;
    case ProbeKind::non_empty:
      return !output.empty();
    case ProbeKind::exists: {
      std::error_code error;
      return std::filesystem::exists(probe_word(check.probe[0]), error);
    }
    case ProbeKind::womp_line:
      return has_womp_line(output);
  }
  return false;
}

std::string row_detail(const BuiltinCheck& check, std::string_view output, bool holds) {
  switch (check.detail_rule) {
    case DetailRule::output_or:
      return std::string(output.empty() ? check.detail : output);
    case DetailRule::by_holding:
      return std::string(holds ? check.detail : check.detail_otherwise);
    case DetailRule::prefixed_output:
      return std::string(check.detail) + std::string(output);
    case DetailRule::fixed:
      return std::string(check.detail);
  }
  return {};
}

ScaCheckResult run_builtin_check(const BuiltinCheck& check) {
  ScaCheckResult row{.id = std::string(check.id),
                     .benchmark = std::string(check.benchmark),
                     .category = std::string(check.category),
                     .title = std::string(check.title),
                     .status = {},
                     .severity = std::string(check.severity),
                     .detail = {},
                     .remediation = std::string(check.remediation),
                     .compliance = map_check_to_frameworks(check.id)};
  CheckCommandOutput output;
  if (check.kind != ProbeKind::exists) {
    std::vector<std::string> args;
    for (std::string_view word : std::span(check.probe).subspan(1)) {
      if (!word.empty()) args.emplace_back(word);
    }
    output = run_check_command(probe_word(check.probe[0]), args);
  }
  if (output.timed_out) {
    row.status = "warn";
    row.detail = "Komut zaman aşımına uğradı: " + std::string(check.probe[0]);
    return row;
  }
  const bool holds = kind_holds(check, output.text);
  row.status = std::string(holds ? check.status_when_holds : check.status_otherwise);
  row.detail = row_detail(check, output.text, holds);
  return row;
}

}  // namespace

CheckCommandOutput run_check_command(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProbeOutput probe = run_probe(argv, kScaProbeTimeoutSecs);
  if (probe.outcome == ProbeOutcome::timed_out) return {.text = {}, .timed_out = true};
  return {.text = std::string(trim(decode_utf8_lossy(probe.stdout_bytes))), .timed_out = false};
}

std::vector<ScaCheckResult> run_builtin_macos_checks() {
  std::vector<ScaCheckResult> rows;
  rows.reserve(kBuiltinChecks.size());
  for (const BuiltinCheck& check : kBuiltinChecks) rows.push_back(run_builtin_check(check));
  return rows;
}

}  // namespace tarvexo::inventory::sca
