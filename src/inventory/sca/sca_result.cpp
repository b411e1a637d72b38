#include "inventory/sca/sca_result.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace tarvexo::inventory::sca {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> kNetwork = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001",
                                                      "KVKK"};
constexpr std::array<std::string_view, 6> kEncryption = {"CIS",  "PCI-DSS", "HIPAA",
                                                         "GDPR", "KVKK",    "ISO27001"};
constexpr std::array<std::string_view, 6> kAuditLogging = {"CIS",   "5651",        "PCI-DSS",
                                                           "HIPAA", "NIST-800-53", "KVKK"};
constexpr std::array<std::string_view, 4> kProtection = {"CIS", "PCI-DSS", "NIST-800-53",
                                                         "ISO27001"};
constexpr std::array<std::string_view, 5> kIdentityAccess = {"CIS", "PCI-DSS", "HIPAA",
                                                             "NIST-800-53", "KVKK"};

constexpr std::array<std::string_view, 17> kNetworkWords = {
    "firewall", "ssh",     "rdp",          "smb",       "llmnr",        "redirects",
    "rp_filter", "syncookies", "ip_forward", "stealth", "winrm",        "bonjour",
    "wake_network", "bluetooth", "apple_events", "httpd", "nfsd"};
constexpr std::array<std::string_view, 3> kEncryptionWords = {"luks", "bitlocker", "filevault"};
constexpr std::array<std::string_view, 4> kAuditWords = {"audit", "journald", "ps_", "dmesg"};
constexpr std::array<std::string_view, 7> kProtectionWords = {
    "av_", "xprotect", "gatekeeper", "defender", "wsh", "autoplay", "safari"};
constexpr std::array<std::string_view, 17> kIdentityWords = {
    "shadow", "passwd", "sudo", "pass_", "umask", "uac", "credential", "lsass", "wdigest",
    "ntlm", "netbios", "anon", "guest", "screen", "auto_login", "password_hints",
    "secure_keyboard"};

struct FrameworkGroup {
  Words words;
  Words frameworks;
};

// Tested in this order; the first group with a word in the id decides.
constexpr std::array<FrameworkGroup, 5> kFrameworkGroups = {{
    {kNetworkWords, kNetwork},
    {kEncryptionWords, kEncryption},
    {kAuditWords, kAuditLogging},
    {kProtectionWords, kProtection},
    {kIdentityWords, kIdentityAccess},
}};

struct SeverityWeight {
  std::string_view severity;
  std::uint32_t weight;
};

constexpr std::array kSeverityWeights = {SeverityWeight{"critical", 15}, SeverityWeight{"high", 10},
                                         SeverityWeight{"medium", 6}};
constexpr std::uint32_t kOtherSeverityWeight = 3;

std::uint32_t severity_weight(std::string_view severity) {
  const auto* found = std::ranges::find(kSeverityWeights, severity, &SeverityWeight::severity);
  return found == kSeverityWeights.end() ? kOtherSeverityWeight : found->weight;
}

}  // namespace

std::vector<std::string> map_check_to_frameworks(std::string_view id) {
  Words chosen = kProtection;
  for (const FrameworkGroup& group : kFrameworkGroups) {
    if (std::ranges::any_of(group.words, [&](std::string_view word) { return id.contains(word); })) {
      chosen = group.frameworks;
      break;
    }
  }
  return {chosen.begin(), chosen.end()};
}

std::uint8_t compute_sca_score(const std::vector<ScaCheckResult>& rows) {
  std::uint32_t total = 0;
  std::uint32_t earned = 0;
  for (const ScaCheckResult& row : rows) {
    const std::uint32_t weight = severity_weight(row.severity);
    total += weight;
    if (row.status == "pass") {
      earned += weight;
    } else if (row.status == "warn") {
      earned += weight / 2;
    }
  }
  if (total == 0) return 100;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(100, earned * 100 / total));
}

}  // namespace tarvexo::inventory::sca
